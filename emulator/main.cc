// tolvex-emulator: serves the file-upload API locally until SIGINT or SIGTERM.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "emulator/options.h"
#include "emulator/server.h"

int main(int argc, char** argv) {
  using tolvex::emulator::CommandLine;
  using tolvex::emulator::EmulatorServer;

  tolvex::emulator::Result<CommandLine> cl =
      tolvex::emulator::ParseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (!cl.ok()) {
    fmt::print(stderr, "tolvex-emulator: {}\n{}", cl.error(), tolvex::emulator::Usage());
    return 2;
  }
  if (cl.value().help) {
    fmt::print("{}", tolvex::emulator::Usage());
    return 0;
  }
  if (cl.value().version) {
    fmt::print("{}\n", tolvex::emulator::VersionText());
    return 0;
  }

  // Blocked before any thread starts, so that every thread inherits the mask and only the
  // waiter below receives the signals, outside of signal-handler context.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tolvex::emulator::Result<std::unique_ptr<EmulatorServer>> server =
      EmulatorServer::Create(cl.value().options);
  if (!server.ok()) {
    fmt::print(stderr, "tolvex-emulator: {}\n", server.error());
    return 1;
  }
  EmulatorServer& emulator = *server.value();
  tolvex::emulator::Result<int> port = emulator.Bind();
  if (!port.ok()) {
    fmt::print(stderr, "tolvex-emulator: {}\n", port.error());
    return 1;
  }

  const auto& options = cl.value().options;
  std::string host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  // Scripts read the port from this first line, so it goes out at once.
  fmt::print("listening on {}://{}:{}\n", emulator.tls() ? "https" : "http", host, port.value());
  if (options.keys.empty()) fmt::print("no --key given: any non-empty API key is accepted\n");
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    emulator.Stop();
  });
  tolvex::emulator::Status served = emulator.Serve();
  // Serve may also end on its own; the waiter is then still in sigwait.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (!served.ok()) {
    fmt::print(stderr, "tolvex-emulator: {}\n", served.message());
    return 1;
  }
  return 0;
}
