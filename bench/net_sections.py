"""The rate and wan sections of bench/compare: bulk uploads against the
emulator's rate limit, and over a link with real latency (bench/latency_proxy)
to the emulator's TLS mode.

rate  COUNT uploads of 4 KiB, 16 in flight, the emulator at --rate-limit 50
      (no Retry-After): the tool, the Go peer retrying 429 with exponential
      backoff (5 tries), and xargs -P16 curl --retry 5. Wall time against the
      ideal (COUNT / 50 s), files failed, duplicates, and 429s as a share of
      the requests, all read from the emulator.
wan   COUNT uploads of 4 KiB through the proxy at 25 ms each way, over TLS,
      16 in flight: the tool, the Go peer keeping 16 idle connections and with
      its default client (2), and xargs -P16 curl. Uploads/s against the ideal
      of 16 per round trip, and the TLS handshakes (connections through the
      proxy: each makes one). Every client trusts the system's roots and the
      run's certificate, as a user's client trusts the system's roots. Beside
      it, 16 uploads from a cold start (the tool and Go tuned): what the first
      round costs, in round trips.
"""

import base64
import json
import os
import re
import signal
import ssl
import statistics
import subprocess
import sys
import time
import urllib.request

COUNT_DEFAULT = 1000
RATE_LIMIT = 50
ONE_WAY_MS = 25
IN_FLIGHT = 16
PURPOSE = "dispute_evidence"

TOOL = "tolvex files upload (ours)"
GO_TUNED = "Go net/http, 16 idle connections"
GO_DEFAULT = "Go net/http, default client"
GO_RETRY = "Go net/http, 429 retried with backoff"
CURL = "xargs -P16 curl"


def log(msg):
    print(f"compare: {msg}", flush=True, file=sys.stderr)


class Process:
    """A child that prints "listening on ...:PORT" first; stopped with SIGTERM."""

    def __init__(self, argv, tmp, name, pattern):
        self.out_path = os.path.join(tmp, name + ".stdout")
        self.err = open(os.path.join(tmp, name + ".stderr"), "w")
        self.out = open(self.out_path, "w+")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=self.err, text=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            self.out.seek(0)
            m = re.search(pattern, self.out.read())
            if m:
                self.port = int(m.group(1))
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise SystemExit(f"compare: {argv[0]} did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.seek(0)
        text = self.out.read()
        self.out.close()
        self.err.close()
        return text


def lister(key):
    """The key that lists the uploads after a run: a bucket of its own, so that listing
    neither waits for the client's key nor takes its tokens."""
    return key + "_lister"


def emulator(bindir, tmp, key, extra):
    return Process([os.path.join(bindir, "tolvex-emulator"), "--host", "127.0.0.1", "--port", "0",
                    "--key", key, "--key", lister(key), "--quiet", "--journal-limit", "100000"]
                   + extra, tmp,
                   "emulator-net", r"listening on https?://127\.0\.0\.1:(\d+)")


def admin(port, path, data=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data,
                                 method="POST" if data is not None else "GET")
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read() or b"null")


def stored(base, key, cafile):
    """Uploads the emulator holds: a count per file name."""
    ctx = ssl.create_default_context(cafile=cafile) if cafile else None
    auth = "Basic " + base64.b64encode(f"{lister(key)}:".encode()).decode()
    names, after = {}, None
    while True:
        url = f"{base}/files?limit=100" + (f"&starting_after={after}" if after else "")
        req = urllib.request.Request(url, headers={"Authorization": auth})
        with urllib.request.urlopen(req, timeout=60, context=ctx) as r:
            page = json.loads(r.read())
        for rec in page["data"]:
            names[rec["filename"]] = names.get(rec["filename"], 0) + 1
        if not page["has_more"] or not page["data"]:
            return names
        after = page["data"][-1]["id"]


def make_files(tmp, count):
    folder = os.path.join(tmp, "net-files")
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"f{i:05d}.bin")
        with open(path, "wb") as f:
            f.write((b"%PDF-1.4\n" + f"{i:06d}".encode() * 700)[:4096])
        paths.append(path)
    with open(os.path.join(folder, "list.txt"), "w") as f:
        f.write("\n".join(paths) + "\n")
    return folder, paths


def run_client(name, bindir, tmp, key, base, paths, cafile, timeout):
    """Runs one client over every file; returns its wall time and what it said."""
    env = dict(os.environ, TOLVEX_KEY=key, TOLVEX_UPLOADS_URL=base)
    for v in ["HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"]:
        env.pop(v, None)
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    if cafile:
        env.update(TOLVEX_CA_BUNDLE=cafile, SSL_CERT_FILE=cafile)
    folder = os.path.dirname(paths[0])
    if name == TOOL:
        argv = [os.path.join(bindir, "tolvex"), "files", "upload", "-p", PURPOSE, "-c",
                str(IN_FLIGHT), "--no-resume"] + [os.path.basename(p) for p in paths]
    elif name in (GO_TUNED, GO_DEFAULT, GO_RETRY):
        if name != GO_DEFAULT:
            env["GO_PEER_IDLE"] = str(IN_FLIGHT)
        env["GO_PEER_TRIES"] = "5" if name == GO_RETRY else "1"
        argv = [os.path.join(bindir, "go_peer"), "files", PURPOSE, str(IN_FLIGHT),
                os.path.join(folder, "list.txt")]
    else:
        cfg = os.path.join(tmp, "curl-net.cfg")
        fd = os.open(cfg, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(f'user = "{key}:"\nheader = "Tolvex-Version: 2014-12-08"\nheader = "Expect:"\n'
                    f'form = "purpose={PURPOSE}"\nsilent\nshow-error\n'
                    f'write-out = "%{{http_code}}\\n"\nurl = "{base}/files"\n'
                    + (f'cacert = "{cafile}"\n' if cafile else "")
                    + ('retry = 5\n' if "--retry" in name else ""))
        # The answers go to standard output, which the run captures: with --retry, curl
        # 7.88 gives up on a retry whose output file it cannot truncate, /dev/null among them.
        argv = ["sh", "-c", f'xargs -P{IN_FLIGHT} -I{{}} curl -K "$0" -F "file=@{{}}" < "$1"', cfg,
                os.path.join(folder, "list.txt")]
    start = time.monotonic()
    res = subprocess.run(argv, env=env, cwd=folder, capture_output=True, text=True,
                         timeout=timeout)
    wall = time.monotonic() - start
    if name == TOOL and res.returncode not in (0, 1):
        raise SystemExit(f"compare: the tool failed ({res.returncode}): {res.stderr[-400:]}")
    said = res.stderr.strip().splitlines()[-1] if name == TOOL and res.stderr.strip() else ""
    return wall, said


def rate(bindir, tmp, key, runs, count):
    _, paths = make_files(tmp, count)
    ideal = count / RATE_LIMIT
    names = [TOOL, GO_RETRY, CURL + " --retry 5"]
    emu = emulator(bindir, tmp, key, ["--rate-limit", str(RATE_LIMIT)])
    base = f"http://127.0.0.1:{emu.port}/v1"
    results = {n: [] for n in names}
    try:
        for r in range(runs):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                admin(emu.port, "/__admin/reset", b"")
                time.sleep(1.1)  # a full bucket for every client
                wall, said = run_client(name, bindir, tmp, key, base, paths, None, 300)
                journal = admin(emu.port, "/__admin/requests")["data"]
                posts = [e for e in journal if e["method"] == "POST" and e["path"] == "/v1/files"]
                names_stored = stored(base, key, None)
                results[name].append(dict(
                    wall=wall, requests=len(posts),
                    refused=sum(1 for e in posts if e["status"] == 429),
                    failed=sum(1 for p in paths if os.path.basename(p) not in names_stored),
                    duplicates=sum(n - 1 for n in names_stored.values() if n > 1), said=said))
            log(f"rate: run {r + 1}/{runs} done")
    finally:
        emu.stop()
    return dict(results=results, ideal=ideal, count=count)


def make_cert(tmp):
    cert, keyfile = os.path.join(tmp, "net-cert.pem"), os.path.join(tmp, "net-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyfile, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, keyfile


SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


def trust_bundle(tmp, cert):
    """The system's roots and `cert` in one file: what a client reads as a user's would."""
    path = os.path.join(tmp, "net-trusted.pem")
    with open(path, "w") as out:
        if os.path.exists(SYSTEM_ROOTS):
            with open(SYSTEM_ROOTS) as f:
                out.write(f.read())
        with open(cert) as f:
            out.write(f.read())
    return path


def wan(bindir, tmp, key, runs, count):
    _, paths = make_files(tmp, count)
    # The first round alone: 16 uploads at once from a cold start, on fresh connections.
    cold_dir = os.path.join(tmp, "cold")
    os.makedirs(cold_dir, exist_ok=True)
    _, cold_paths = make_files(cold_dir, IN_FLIGHT)
    cert, keyfile = make_cert(tmp)
    trusted = trust_bundle(tmp, cert)
    names = [TOOL, GO_TUNED, GO_DEFAULT, CURL]
    # A thread for each connection in flight, as a service serves them in parallel: with
    # fewer, the 16 uploads that arrive together each round would wait their turn.
    emu = emulator(bindir, tmp, key, ["--tls-cert", cert, "--tls-key", keyfile, "--threads",
                                      str(IN_FLIGHT)])
    rtt = 2 * ONE_WAY_MS / 1000
    results = {n: [] for n in names}
    cold = {n: [] for n in (TOOL, GO_TUNED)}
    try:
        for r in range(runs):
            order = names[r % len(names):] + names[:r % len(names)]
            for name, files in [(n, paths) for n in order] + [(n, cold_paths) for n in cold]:
                # The emulator's admin routes answer over its own scheme.
                req = urllib.request.Request(f"https://127.0.0.1:{emu.port}/__admin/reset",
                                             data=b"", method="POST")
                ctx = ssl.create_default_context(cafile=cert)
                urllib.request.urlopen(req, timeout=60, context=ctx).read()
                proxy = Process([os.path.join(bindir, "latency_proxy"), "--target", str(emu.port),
                                 "--delay-ms", str(ONE_WAY_MS), "--seconds", "600"], tmp,
                                "proxy", r"listening on 127\.0\.0\.1:(\d+)")
                base = f"https://127.0.0.1:{proxy.port}/v1"
                try:
                    wall, said = run_client(name, bindir, tmp, key, base, files, trusted, 300)
                finally:
                    out = proxy.stop()
                if files is cold_paths:
                    cold[name].append(wall)
                    continue
                m = re.search(r"connections (\d+)", out)
                names_stored = stored(f"https://127.0.0.1:{emu.port}/v1", key, cert)
                results[name].append(dict(
                    wall=wall, handshakes=int(m.group(1)) if m else -1,
                    failed=sum(1 for p in paths if os.path.basename(p) not in names_stored),
                    said=said))
            log(f"wan: run {r + 1}/{runs} done")
    finally:
        emu.stop()
    return dict(results=results, ideal=IN_FLIGHT / rtt, count=count, cold=cold, rtt=rtt)


def fig(values, fmt):
    med = statistics.median(values)
    if len(values) == 1:
        return fmt.format(med)
    return f"{fmt.format(med)} ({fmt.format(min(values))}–{fmt.format(max(values))})"


def report(rate_out, wan_out, goals):
    if rate_out:
        res, ideal, count = rate_out["results"], rate_out["ideal"], rate_out["count"]
        runs = len(next(iter(res.values())))
        print(f"\n### {count:,} uploads of 4 KiB at the emulator's rate limit ({RATE_LIMIT}/s per "
              f"key, burst {RATE_LIMIT}, no Retry-After), {IN_FLIGHT} in flight")
        print(f"Ideal {ideal:.0f} s; median (min–max) of {runs} runs.\n")
        print("| client | wall s | × ideal | files failed | duplicates | 429s / requests |")
        print("|---|---|---|---|---|---|")
        for n, v in res.items():
            share = [100 * x["refused"] / max(1, x["requests"]) for x in v]
            print(f"| {n} | {fig([x['wall'] for x in v], '{:.1f}')} | "
                  f"{fig([x['wall'] / ideal for x in v], '{:.2f}')} | "
                  f"{fig([x['failed'] for x in v], '{:.0f}')} | "
                  f"{fig([x['duplicates'] for x in v], '{:.0f}')} | "
                  f"{fig(share, '{:.1f}')} % of {fig([x['requests'] for x in v], '{:.0f}')} |")
        ours = res[TOOL]
        med = lambda k: statistics.median([x[k] for x in ours])
        goals.append(("rate: the tool within 1.15× the ideal", med("wall") / ideal, 1.15, "<="))
        goals.append(("rate: no file failed (worst run)", max(x["failed"] for x in ours), 0,
                      "<=n"))
        goals.append(("rate: no duplicate (worst run)", max(x["duplicates"] for x in ours), 0,
                      "<=n"))
        goals.append(("rate: 429s at most 5% of the tool's requests (worst run)",
                      max(100 * x["refused"] / max(1, x["requests"]) for x in ours), 5, "<=%"))
        print(f"\nThe tool's last summary line: {ours[-1]['said']}")
    if wan_out:
        res, ideal, count = wan_out["results"], wan_out["ideal"], wan_out["count"]
        runs = len(next(iter(res.values())))
        print(f"\n### {count:,} uploads of 4 KiB over TLS through {ONE_WAY_MS} ms each way "
              f"({2 * ONE_WAY_MS} ms round trip), {IN_FLIGHT} in flight")
        print(f"Ideal {ideal:.0f} uploads/s (16 per round trip); median (min–max) of {runs} "
              "runs.\n")
        print("| client | uploads/s | × ideal | TLS handshakes | files failed |")
        print("|---|---|---|---|---|")
        rates = {}
        for n, v in res.items():
            rates[n] = [count / x["wall"] for x in v]
            print(f"| {n} | {fig(rates[n], '{:.0f}')} | "
                  f"{fig([r / ideal for r in rates[n]], '{:.2f}')} | "
                  f"{fig([x['handshakes'] for x in v], '{:.0f}')} | "
                  f"{fig([x['failed'] for x in v], '{:.0f}')} |")
        rtt_ms = 1000 * wan_out["rtt"]
        print(f"\n{IN_FLIGHT} uploads at once from a cold start, each on a connection of its own "
              f"(the floor: 3 round trips, {3 * rtt_ms:.0f} ms):\n")
        print("| client | ms | round trips |")
        print("|---|---|---|")
        for n, v in wan_out["cold"].items():
            print(f"| {n} | {fig([1000 * w for w in v], '{:.0f}')} | "
                  f"{fig([1000 * w / rtt_ms for w in v], '{:.2f}')} |")
        ours = statistics.median(rates[TOOL])
        goals.append(("wan: the tool at least 0.95× the ideal uploads/s", ours / ideal, 0.95,
                      ">="))
        goals.append(("wan: the tool no slower than Go tuned (16 idle kept)",
                      ours / statistics.median(rates[GO_TUNED]), 1.0, ">="))
        goals.append(("wan: at most 16 TLS handshakes (worst run)",
                      max(x["handshakes"] for x in res[TOOL]), 16, "<=n"))
