// The transport core, observed over real sockets: what reaches a loopback
// server, what comes back to the caller, and what is logged.

#include "tolvex/tolvex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal/format.h"
#include "internal/log.h"
#include "internal/registry.h"
#include "testing_util/log_capture.h"
#include "testing_util/loopback_server.h"
#include "testing_util/raw_server.h"
#include "testing_util/scoped_env.h"
#include "testing_util/status_matchers.h"
#include "tolvex/fileupload.h"
#include "tolvex/transport.h"

namespace tolvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_util::LogCapture;
using testing_util::LoopbackServer;
using testing_util::RawServer;
using testing_util::ReceivedRequest;
using testing_util::Reply;
using testing_util::ScopedEnv;

// Keeps what the transport hands to a record.
struct Recorder : JSONUnmarshaler {
  // Stays without a value until UnmarshalJSON runs, so a test can tell a record that was never
  // handed anything from one that was handed empty text.
  std::optional<std::string> data;
  // Copies the bytes, since the view is good only as long as the buffer behind it and the tests
  // read data after Call has returned. It reports success for any input, so a failing Call cannot
  // owe its error to the record.
  Status UnmarshalJSON(std::string_view d) override {
    data = std::string(d);
    return Status();
  }
};

// Changes the time limit alone; the other options keep the values a default TransportOptions gives
// them.
TransportOptions WithTimeout(std::chrono::milliseconds timeout) {
  TransportOptions options;
  options.timeout = timeout;
  return options;
}

// Ignores the request and gives the same answer to any of them. Content-Length 2 matches the two
// bytes of "{}", and Connection: close tells the client not to keep the connection for a later
// request.
std::string Ok(const std::string&) {
  return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
}

// Answers 403 to whatever arrives, so that nothing goes further.
std::string Forbidden(const std::string&) {
  // The same text answers a CONNECT, where a status outside 2xx refuses the tunnel, so the https
  // case of the proxy test ends here without a TLS handshake.
  return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// GoogleTest builds a new fixture object for each test, so the requests and connections that
// server_ counts start from zero and the tests cannot see each other's traffic.
class TransportTest : public ::testing::Test {
 protected:
  // Runs before each test body, so a process that runs the whole suite calls Init many times over.
  // The RawTransportTest cases have no fixture and do without it.
  void SetUp() override { Init(); }

  // A null client selects the fixture's own client_. Tests pass another one when they need a short
  // time limit or a client with no connections yet. The base URL ends in "/v1", which is why the
  // expected targets start with it.
  BackendConfiguration Config(std::shared_ptr<Transport> client = nullptr) {
    return BackendConfiguration("uploads", server_.url() + "/v1", client ? client : client_);
  }

  // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
  // that returns one. With no request recorded it gives back an empty one, as front() on an empty
  // vector is undefined; the test has already failed by then.
  ReceivedRequest OnlyRequest() {
    const auto got = server_.requests();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? ReceivedRequest() : got.front();
  }

  // Has to stay declared ahead of client_: members are destroyed in reverse order of declaration,
  // and the server must be the last to go.
  LoopbackServer server_;
  // Destroyed first: its idle keep-alive connections would hold the server's
  // threads until they time out.
  std::shared_ptr<Transport> client_ = NewCurlTransport();
};

TEST_F(TransportTest, RefusedOverrideFailsEveryRequestWithoutSending) {
  ScopedEnv env("TOLVEX_UPLOADS_URL",
                ("http://files.example.test:" + std::to_string(server_.port())).c_str());
  auto config = internal::MakeBackend("uploads");
  // Capture starts after the backend is built, so the single line expected below is written by
  // Call and not by MakeBackend.
  LogCapture log;
  const Status err = config->Call("GET", "/files/x", "sk_test", nullptr, nullptr);
  EXPECT_THAT(err.Text(), HasSubstr("TOLVEX_UPLOADS_URL"));
  EXPECT_THAT(log.messages(),
              ElementsAre(StartsWith("Cannot create Tolvex request: TOLVEX_UPLOADS_URL")));
  EXPECT_THAT(server_.requests(), IsEmpty());
}

// Works in two halves: the first builds requests without sending them and checks how base and path
// are joined; the second sends one request per header shape and checks what the server received.
TEST_F(TransportTest, NewRequestJoinsPathsAndSetsTheFourHeaders) {
  struct Case {
    std::string path;
    std::string url;
  };
  // The base ends in "/v1" without a slash, and one is put in where the path does not start with
  // its own: "files" gives "/v1/files" and "" gives "/v1/", while "//files" keeps both slashes. A
  // query in the path passes through with its brackets unescaped.
  const Case cases[] = {
      {"files", "/v1/files"},
      {"/files", "/v1/files"},
      {"", "/v1/"},
      {"//files", "/v1//files"},  // nothing is normalised
      {"/files?limit=3&expand[]=x", "/v1/files?limit=3&expand[]=x"},
  };
  const BackendConfiguration config = Config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Request> req =
        config.NewRequest("GET", c.path, "sk_test_123", "text/plain", std::nullopt);
    ASSERT_TRUE(req.err.ok());
    EXPECT_EQ(req.value->url, server_.url() + c.url);
    EXPECT_EQ(req.value->method, "GET");
    // A body of std::nullopt must stay absent and not turn into an empty string, because the two
    // are framed differently when sent, as CallPutsFormInQueryOrBody shows.
    EXPECT_FALSE(req.value->body.has_value());
  }
  // One exchange per header shape: GET without body, empty key, empty type.
  struct HeaderCase {
    std::string method, key, content_type;
    std::string authorization;
  };
  // The credentials are the Base64 form of the key followed by a colon, with the key as user name
  // and an empty password: "k" becomes "k:" and then "azo=".
  const HeaderCase header_cases[] = {
      {"GET", "sk_test_123", "application/x-www-form-urlencoded", "Basic c2tfdGVzdF8xMjM6"},
      {"POST", "", "application/json", "Basic Og=="},  // the colon alone
      {"DELETE", "k", "", "Basic azo="},               // the raw test below sees the empty type
  };
  for (const HeaderCase& c : header_cases) {
    SCOPED_TRACE(c.method);
    // The server keeps its list across the cases, so the size before sending is the index of this
    // case's request. Reading it with at() throws if nothing arrived, which fails the test instead
    // of reading past the end.
    const size_t before = server_.requests().size();
    Result<Request> req =
        config.NewRequest(c.method, "/files", c.key, c.content_type, std::nullopt);
    ASSERT_TRUE(req.err.ok());
    ASSERT_TRUE(config.Do(*req.value, nullptr).ok());
    const ReceivedRequest got = server_.requests().at(before);
    EXPECT_EQ(got.method, c.method);
    // Counts the headers as well as comparing them, since Header() yields one value and would not
    // reveal a second copy, such as the Content-Type that libcurl adds to a POST by itself.
    for (const char* name : {"Authorization", "Tolvex-Version", "User-Agent", "Content-Type"}) {
      // The server library drops headers with empty values.
      if (std::string(name) == "Content-Type" && c.content_type.empty()) continue;
      EXPECT_EQ(got.HeaderCount(name), 1u) << name;
    }
    EXPECT_EQ(got.Header("Authorization"), c.authorization);
    EXPECT_EQ(got.Header("Tolvex-Version"), "2014-12-08");
    EXPECT_EQ(got.Header("User-Agent"), "Tolvex/v1 tolvex-cpp/3.0.1");
    if (!c.content_type.empty()) {
      EXPECT_EQ(got.Header("Content-Type"), c.content_type);
    }
    // libcurl may add "Expect: 100-continue" to a request with a body on its own account, which
    // makes the client wait for an interim answer before it sends the rest.
    EXPECT_EQ(got.HeaderCount("Expect"), 0u);
  }
}

// libcurl takes "Content-Type:" with nothing after the colon as an order to leave the header out,
// so an empty value needs the "Content-Type;" form to reach the wire. RawServer is used because it
// shows the head as it arrived.
TEST(RawTransportTest, EmptyContentTypeIsSentEmpty) {
  RawServer server(Ok);
  const BackendConfiguration config("uploads", server.url() + "/v1", NewCurlTransport());
  LogCapture quiet;
  Result<Request> req = config.NewRequest("GET", "/files", "k", "", std::nullopt);
  ASSERT_TRUE(req.err.ok());
  ASSERT_TRUE(config.Do(*req.value, nullptr).ok());
  // The leading line break ties the match to the start of a header line, so the same words inside
  // another header's value cannot satisfy it.
  EXPECT_THAT(server.heads().at(0), HasSubstr("\r\nContent-Type:"));
}

// A field that would end or split its header line is refused before anything
// is sent, wherever the byte sits in it.
TEST(RawTransportTest, HeaderFieldsThatWouldSplitALineAreRefused) {
  struct Case {
    const char* name;
    std::string field_name;
    std::string value;
    bool refused;
  };
  // With 13 letters the byte sits at index 13 of a 14-byte text, in a second group of eight that
  // is not full. A scan that covered the first group or whole groups alone would miss it.
  const std::string pad(13, 'a');  // puts the byte past the first eight
  // The NUL cases give the string length explicitly, 9 for "a", the NUL and "Evil: 1", because a
  // plain literal would end at the NUL and test just "a". A colon is refused in the name, where it
  // would end the name early and make "X:Id" arrive as field "X"; in the value it is ordinary
  // text.
  const Case cases[] = {
      {"plain", "X-Id", "abc", false},
      // A tab and an empty value are fine: libcurl sends "X-Id;" for the latter.
      {"tab in value", "X-Id", "a\tb", false},
      {"empty value", "X-Id", "", false},
      {"CR in value", "X-Id", "a\rb", true},
      {"LF late in value", "X-Id", pad + "\n", true},
      {"NUL in value", "X-Id", std::string("a\0Evil: 1", 9), true},
      {"NUL late in value", "X-Id", pad + std::string(1, '\0'), true},
      {"colon in name", "X:Id", "a", true},
      {"colon late in name", pad + ":", "a", true},
      {"colon in value", "X-Id", "a:b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case means heads() starts empty, so the checks below need no count taken
    // beforehand.
    RawServer server(Ok);
    Request req;
    req.method = "GET";
    req.url = server.url() + "/v1/files";
    req.header.emplace_back(c.field_name, c.value);
    Response resp;
    // Calls the transport directly with a Request filled in by hand, so the refusal seen here is
    // the transport's own and owes nothing to checks made in NewRequest.
    const Status err = NewCurlTransport()->RoundTrip(req, &resp);
    if (c.refused) {
      EXPECT_THAT(err, testing_util::StatusIs(StatusCode::kInvalidArgument,
                                              HasSubstr("invalid header field")));
      EXPECT_THAT(server.heads(), IsEmpty());
    } else {
      EXPECT_TRUE(err.ok()) << err;
      ASSERT_EQ(server.heads().size(), 1u);
    }
  }
}

// The answer's header fields are those of the final answer alone: not an
// interim answer's, not the trailer's; a folded line joins the field before it.
TEST(RawTransportTest, HeaderFieldsAreTheFinalAnswers) {
  // One string carries an interim 103, the final 200 and, after the zero-length chunk, a trailer.
  // Request-Id stands in both answers, so keeping the first value would give "req_interim". Link
  // stands in the 103 alone and X-Late's value in the trailer alone, so finding either one means
  // the blocks were mixed.
  RawServer server([](const std::string&) {
    return std::string(
        "HTTP/1.1 103 Early Hints\r\nRequest-Id: req_interim\r\nLink: </a>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nRequest-Id:  req_final \r\nX-Folded: one\r\n\ttwo\r\n"
        "Transfer-Encoding: chunked\r\nTrailer: X-Late\r\nConnection: close\r\n\r\n"
        "2\r\n{}\r\n0\r\nX-Late: trailer\r\n\r\n");
  });
  const std::shared_ptr<Transport> client = NewCurlTransport();
  Request req;
  req.method = "GET";
  req.url = server.url() + "/v1/files";
  Response resp;
  ASSERT_TRUE(client->RoundTrip(req, &resp).ok());
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_EQ(resp.body, "{}");
  // Asks in lower case for a field sent as "Request-Id", so lookup must ignore case. The value was
  // sent with two spaces before it and one after, and all three are expected to be gone.
  EXPECT_EQ(resp.Header("request-id"), "req_final");
  // The line break and the tab that starts the folded line together become a single space.
  EXPECT_EQ(resp.Header("X-Folded"), "one two");
  EXPECT_EQ(resp.Header("Link"), std::nullopt);
  EXPECT_EQ(resp.Header("X-Late"), std::nullopt);
}

// kInvalidArgument says that nothing was sent; an answer whose status line
// makes no sense came after the request went out.
TEST(RawTransportTest, AnAnswerThatCannotBeUnderstoodIsNotABadRequest) {
  // "2000" has one digit too many for a status code and "099" lies below 100, where the status
  // classes begin, so neither can be reported as an HTTP status.
  for (const char* status_line : {"HTTP/1.1 2000 OK", "HTTP/1.1 099 Odd"}) {
    SCOPED_TRACE(status_line);
    RawServer server([status_line](const std::string&) {
      return std::string(status_line) + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    });
    const std::shared_ptr<Transport> client = NewCurlTransport();
    Request req;
    req.method = "POST";
    req.url = server.url() + "/v1/files";
    req.body = "purpose=x";
    Response resp;
    // The distinction matters most for a POST: a caller that took kInvalidArgument as leave to
    // send again would submit the form twice.
    EXPECT_THAT(client->RoundTrip(req, &resp), testing_util::StatusIs(StatusCode::kUnknown));
  }
}

TEST_F(TransportTest, MalformedPercentEscapeLogsOnceAndSendsNothing) {
  const BackendConfiguration config = Config();
  LogCapture log;
  // "%zz" has the length of an escape but no hexadecimal digits. "%4" further down fails in
  // another way: the text ends before the second digit, and the error quotes what there is of it.
  Result<Request> req = config.NewRequest("GET", "/files/%zz", "k", "", std::nullopt);
  // A failed Result has an error and no value, so callers must look at err before they dereference
  // value.
  EXPECT_FALSE(req.value.has_value());
  EXPECT_THAT(req.err.Text(), HasSubstr("invalid URL escape \"%zz\""));
  EXPECT_THAT(log.messages(),
              ElementsAre("Cannot create Tolvex request: " + req.err.Text() + "\n"));
  // Through Call the same error comes back unchanged.
  EXPECT_EQ(config.Call("GET", "/files/%4", "k", nullptr, nullptr).Text(),
            "parse \"" + server_.url() + "/v1/files/%4\": invalid URL escape \"%4\"");
  EXPECT_THAT(server_.requests(), IsEmpty());
}

// Goes through CallMultipart because it takes method, path and boundary from the caller, so one
// call can carry the bad byte in any of the three. All cases share one server, and a single check
// after the loop shows that none of them reached it.
TEST(RawTransportTest, ControlBytesInTheRequestAreRefusedBeforeAnythingIsSent) {
  RawServer server(Ok);
  const BackendConfiguration config("uploads", server.url() + "/v1", NewCurlTransport());
  struct Case {
    const char* name;
    std::string method, path, boundary;
    std::string error;  // part of the error text
  };
  // Built with a length, since a NUL inside a plain literal would cut the text short when it
  // becomes a std::string.
  const std::string nul(1, '\0');
  // The boundary ends up inside the Content-Type value, which is why a bad one is reported under
  // that header's name. The method is quoted in the error with its NUL written out as the four
  // characters \x00, so the text itself holds no control byte.
  const Case cases[] = {
      {"NUL in the method", "PO" + nul + "ST", "/files", "b", "invalid method \"PO\\x00ST\""},
      {"CR LF in the method", "POST /x HTTP/1.1\r\nX-Injected: 1\r\n", "/files", "b",
       "invalid method"},
      {"space in the method", "GET X", "/files", "b", "invalid method \"GET X\""},
      // A NUL would end the URL early and send the request to another path.
      {"NUL in the path", "POST", "/files" + nul + "/other", "b",
       "invalid control character in URL"},
      {"CR in the path", "POST", "/files\r", "b", "invalid control character in URL"},
      {"LF in the path", "POST", "/files\nX: 1", "b", "invalid control character in URL"},
      {"DEL in the path", "POST", "/files\x7F", "b", "invalid control character in URL"},
      {"NUL in the boundary", "POST", "/files", "b" + nul, "for \"Content-Type\""},
      {"CR LF in the boundary", "POST", "/files", "b\r\nX-Injected: 1", "for \"Content-Type\""},
      {"LF in the boundary", "POST", "/files", "b\n", "for \"Content-Type\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const Status err =
        config.CallMultipart(c.method, c.path, "sk_test_k", c.boundary, "body", nullptr);
    EXPECT_THAT(err.Text(), HasSubstr(c.error));
    // The exact match also shows that no "Requesting" line was written: a request that cannot be
    // built is never announced.
    EXPECT_THAT(log.messages(), ElementsAre("Cannot create Tolvex request: " + err.Text() + "\n"));
  }
  EXPECT_THAT(server.heads(), IsEmpty());

  // An empty method is a GET.
  LogCapture log;
  // The default is filled in before the log line is written, so the log and the request line both
  // say GET.
  EXPECT_TRUE(config.Call("", "/files", "k", nullptr, nullptr).ok());
  EXPECT_THAT(server.request_lines(), ElementsAre("GET /v1/files HTTP/1.1"));
  EXPECT_THAT(log.messages(), ElementsAre("Requesting GET \"/v1/files\"\n"));
}

TEST_F(TransportTest, AcceptedRecordWithTextThatIsNotUTF8StillDecodes) {
  struct Case {
    const char* name;
    std::string body;
    std::string purpose;
  };
  const Case cases[] = {
      {"byte that is not UTF-8", "{\"id\":\"file_1\",\"purpose\":\"d\xFFx\",\"size\":5}",
       "d\xEF\xBF\xBDx"},
      {"lone high surrogate", R"({"id":"file_1","purpose":"d\uD800x","size":5})", "d\xEF\xBF\xBDx"},
      // An escaped backslash before "u" is no escape of a surrogate.
      {"escaped backslash", R"({"id":"file_1","purpose":"d\\ud800","size":5})", "d\\ud800"},
  };
  const BackendConfiguration config = Config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetReply(Reply{200, c.body, "application/json"});
    // A real record instead of Recorder, so that the repaired text also passes through decoding.
    // ID and Size show that the members around the bad text survive.
    FileUpload record;
    LogCapture quiet;
    const Status err = config.Call("GET", "/files/file_1", "k", nullptr, &record);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(record.ID, "file_1");
    EXPECT_EQ(record.Size, 5);
    EXPECT_EQ(record.Purpose, c.purpose);
  }
}

TEST_F(TransportTest, CallPutsFormInQueryOrBody) {
  // Keys are added in the order b, a, but the encoded text comes out sorted by key as "a=1+1&b=2",
  // with the space written as "+".
  FormValues form;
  form.Add("b", "2");
  form.Add("a", "1 1");
  FormValues no_keys;
  FormValues empty_lists;
  // Indexing creates the key with an empty list of values. The form is then not empty, yet it
  // encodes to the empty string, which sets it apart from no_keys.
  empty_lists["a"];
  struct Case {
    const char* method;
    const FormValues* form;
    std::string target;
    std::optional<std::string> body;  // no value: no body at all
  };
  // For GET the form goes into the query, for POST into the body. What decides whether there is
  // one at all is the presence of keys, not of encoded text: a null form and no_keys add nothing,
  // while empty_lists gives a lone "?" or a body of zero bytes.
  const Case cases[] = {
      {"GET", &form, "/v1/files?a=1+1&b=2", std::nullopt},
      {"POST", &form, "/v1/files", "a=1+1&b=2"},
      {"GET", nullptr, "/v1/files", std::nullopt},
      {"POST", nullptr, "/v1/files", std::nullopt},
      {"POST", &no_keys, "/v1/files", std::nullopt},
      {"GET", &empty_lists, "/v1/files?", std::nullopt},  // keys without values: a lone "?"
      {"POST", &empty_lists, "/v1/files", ""},
  };
  const BackendConfiguration config = Config();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const size_t before = server_.requests().size();
    ASSERT_TRUE(config.Call(c.method, "/files", "k", c.form, nullptr).ok());
    const ReceivedRequest got = server_.requests().at(before);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.Header("Content-Type"), "application/x-www-form-urlencoded");
    // An absent body and an empty one both read as "" at the server, so the framing headers have
    // to tell them apart. An empty body must announce Content-Length 0.
    if (c.body) {
      EXPECT_EQ(got.body, *c.body);
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.body->size()));
    } else {
      EXPECT_EQ(got.body, "");
      // A POST without a body must still be framed in exactly one way, by either header; a GET
      // must carry neither.
      EXPECT_EQ(got.HeaderCount("Content-Length") + got.HeaderCount("Transfer-Encoding"),
                std::string(c.method) == "POST" ? 1u : 0u);
    }
  }
}

TEST_F(TransportTest, CallMultipartSendsBodyAndBoundary) {
  const std::string body =
      "--xyz\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nx\r\n--xyz--\r\n";
  // The caller builds the body and names the boundary separately, so both must use "xyz". The
  // server finding one part below shows that the announced boundary fits the body.
  ASSERT_TRUE(Config().CallMultipart("POST", "/files", "k", "xyz", body, nullptr).ok());
  const ReceivedRequest got = OnlyRequest();
  EXPECT_EQ(got.Header("Content-Type"), "multipart/form-data; boundary=xyz");
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(body.size()));
  ASSERT_EQ(got.parts.size(), 1u);
  EXPECT_EQ(got.parts[0].name, "purpose");
  EXPECT_EQ(got.parts[0].content, "x");
  // The bytes on the wire are the caller's, unchanged.
  RawServer raw(Ok);
  // Reuses client_, which outlives raw. The Connection: close in the answer from Ok keeps client_
  // from holding an idle connection to it.
  const BackendConfiguration direct("uploads", raw.url() + "/v1", client_);
  ASSERT_TRUE(direct.CallMultipart("POST", "/files", "k", "xyz", body, nullptr).ok());
  EXPECT_THAT(raw.bodies(), ElementsAre(body));
}

// Sends the same call against a table of answers and checks for each what the caller sees (text,
// code, status and decoded refusal), what the record received and the exact log lines.
TEST_F(TransportTest, AnswersAndRefusals) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool with_v;
    std::string error;                   // empty: success
    std::optional<Error> api_error;      // the refusal, when it is an Error
    std::optional<std::string> decoded;  // what the record received
    std::vector<std::string> log;        // after the Requesting line
  };
  const std::string json = R"({"id":"file_1"})";
  // Serves two cases: with status 200 and no record it is accepted, as nobody needs the body
  // parsed, and with 502 it becomes the error text word for word.
  const std::string html = "<html><body>Bad gateway</body></html>";
  // The accepted JSON is wrapped in white space, and the record gets it without. A readable
  // refusal is written anew from its known members: "extra" drops out, code and param are left out
  // when empty, and type stays even when it is "". A refusal that cannot be read gives its body,
  // unchanged, as the error text.
  const Case cases[] = {
      {"accepted", 200, " " + json + "\n", true, "", std::nullopt, json, {}},
      // Redirects are never followed, and never taken for success.
      {"302 with an error body",
       302,
       R"({"error":{"type":"t","message":"m"}})",
       true,
       "answer 302 is a redirect, which is not followed",
       std::nullopt,
       std::nullopt,
       {"Unexpected redirect from Tolvex: answer 302 is a redirect, which is not followed\n"}},
      {"399 is of the redirect class",
       399,
       json,
       true,
       "answer 399 is a redirect, which is not followed",
       std::nullopt,
       std::nullopt,
       {"Unexpected redirect from Tolvex: answer 399 is a redirect, which is not followed\n"}},
      {"accepted non-JSON without v", 200, html, false, "", std::nullopt, std::nullopt, {}},
      {"refusal with code and param",
       400,
       R"({"error":{"type":"invalid_request_error","message":"No such file: x","code":"resource_missing","param":"id","extra":1}})",
       true,
       R"({"type":"invalid_request_error","message":"No such file: x","code":"resource_missing","param":"id"})",
       Error{"invalid_request_error", "No such file: x", "resource_missing", "id", 400},
       std::nullopt,
       {R"(Error encountered from Tolvex: {"type":"invalid_request_error","message":"No such file: x","code":"resource_missing","param":"id"})"
        "\n"}},
      {"refusal without code and param",
       500,
       R"({"error":{"type":"api_error","message":"boom"}})",
       true,
       R"({"type":"api_error","message":"boom"})",
       Error{"api_error", "boom", "", "", 500},
       std::nullopt,
       {"Error encountered from Tolvex: {\"type\":\"api_error\",\"message\":\"boom\"}\n"}},
      // Members that are not text read as empty.
      {"refusal with odd member types",
       402,
       R"({"error":{"type":1,"message":"m","code":null}})",
       true,
       R"({"type":"","message":"m"})",
       Error{"", "m", "", "", 402},
       std::nullopt,
       {"Error encountered from Tolvex: {\"type\":\"\",\"message\":\"m\"}\n"}},
      {"HTML refusal",
       502,
       html,
       true,
       html,
       std::nullopt,
       std::nullopt,
       {"Unparsable error returned from Tolvex: " + html + "\n"}},
      {"empty refusal",
       500,
       "",
       true,
       "",
       std::nullopt,
       std::nullopt,
       {"Unparsable error returned from Tolvex: \n"}},
      {"JSON refusal without error",
       404,
       R"({"message":"nope"})",
       true,
       R"({"message":"nope"})",
       std::nullopt,
       std::nullopt,
       {"Unparsable error returned from Tolvex: {\"message\":\"nope\"}\n"}},
      // Text that is not UTF-8, or a lone surrogate, reads as U+FFFD; the
      // rest of the answer is read as usual.
      {"refusal with a byte that is not UTF-8",
       400,
       "{\"error\":{\"type\":\"t\",\"message\":\"caf\xE9 \xFF\"}}",
       true,
       "{\"type\":\"t\",\"message\":\"caf\xEF\xBF\xBD \xEF\xBF\xBD\"}",
       Error{"t", "caf\xEF\xBF\xBD \xEF\xBF\xBD", "", "", 400},
       std::nullopt,
       {"Error encountered from Tolvex: {\"type\":\"t\",\"message\":\"caf\xEF\xBF\xBD "
        "\xEF\xBF\xBD\"}\n"}},
      {"refusal with lone surrogates",
       400,
       R"({"error":{"type":"t","message":"a\ud800b\udc00c\ud83d\ude00"}})",
       true,
       "{\"type\":\"t\",\"message\":\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xF0\x9F\x98\x80\"}",
       Error{"t",
             "a\xEF\xBF\xBD"
             "b\xEF\xBF\xBD"
             "c\xF0\x9F\x98\x80",
             "", "", 400},
       std::nullopt,
       {"Error encountered from Tolvex: {\"type\":\"t\",\"message\":\"a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD"
        "c\xF0\x9F\x98\x80\"}\n"}},
      // A body that would forge a second log line and drive a terminal (clear
      // the screen, set its title, and once more through U+009B, the C1 form
      // of ESC [): the log line shows its control bytes escaped, a tab as it
      // is, and a character just above the C1 range (U+00A0) as it is; the
      // error keeps the body as received.
      {"HTML refusal with control bytes",
       502,
       "oops\n2026/12/17 07:00:00 Requesting GET \"/v1/files/file_FORGED\"\r\n\x1b[2J"
       "\x1b]0;owned\x07\tx\x7f\xc2\x9b"
       "2J\xc2\xa0",
       true,
       "oops\n2026/12/17 07:00:00 Requesting GET \"/v1/files/file_FORGED\"\r\n\x1b[2J"
       "\x1b]0;owned\x07\tx\x7f\xc2\x9b"
       "2J\xc2\xa0",
       std::nullopt,
       std::nullopt,
       {"Unparsable error returned from Tolvex: oops\\n2026/12/17 07:00:00 Requesting GET "
        "\"/v1/files/file_FORGED\"\\r\\n\\x1b[2J\\x1b]0;owned\\x07\tx\\x7f\\xc2\\x9b2J\xc2\xa0"
        "\n"}},
      // The service's own message keeps its line feed; the line escapes it
      // as JSON does.
      {"refusal whose message holds a line feed",
       400,
       R"({"error":{"type":"t","message":"a\nb\u001b[2J"}})",
       true,
       R"({"type":"t","message":"a\nb\u001b[2J"})",
       Error{"t", "a\nb\x1b[2J", "", "", 400},
       std::nullopt,
       {R"(Error encountered from Tolvex: {"type":"t","message":"a\nb\u001b[2J"})"
        "\n"}},
      // An "error" that is not an object cannot be read as one.
      {"error is a string",
       400,
       R"({"error":"bad"})",
       true,
       R"({"error":"bad"})",
       std::nullopt,
       std::nullopt,
       {"Unparsable error returned from Tolvex: {\"error\":\"bad\"}\n"}},
      {"error is null",
       400,
       R"({"error":null})",
       true,
       R"({"error":null})",
       std::nullopt,
       std::nullopt,
       {"Unparsable error returned from Tolvex: {\"error\":null}\n"}},
  };
  const BackendConfiguration config = Config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer claims to be JSON even where the body is HTML or empty, so the outcomes must come
    // from reading the body and not from this header.
    server_.SetReply(Reply{c.status, c.body, "application/json"});
    Recorder record;
    LogCapture log;
    const Status err = config.Call("GET", "/files/x", "k", nullptr, c.with_v ? &record : nullptr);
    // Derived from the status and not from c.error, because the empty refusal has an empty error
    // text too and would pass for a success.
    const bool refused = c.status >= 300;
    EXPECT_EQ(err.ok(), !refused);
    EXPECT_EQ(err.Text(), c.error);
    // A redirect gives kUnknown even when its body is a well-formed error object, so kApiError
    // promises that api_error() is there to read.
    EXPECT_EQ(err.code(), !refused      ? StatusCode::kOk
                          : c.api_error ? StatusCode::kApiError
                                        : StatusCode::kUnknown);
    EXPECT_EQ(err.http_status(), refused ? c.status : 0);
    if (c.api_error) {
      // Has to be an ASSERT: the next line dereferences the pointer.
      ASSERT_NE(err.api_error(), nullptr);
      EXPECT_EQ(*err.api_error(), *c.api_error);
    } else {
      EXPECT_EQ(err.api_error(), nullptr);
    }
    EXPECT_EQ(record.data, c.decoded);
    // The whole list is compared, so a surplus line fails the test as surely as a missing one.
    std::vector<std::string> expected_log = {"Requesting GET \"/v1/files/x\"\n"};
    expected_log.insert(expected_log.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(log.messages(), expected_log);
  }
}

// The whole body must be exactly one JSON value: "{} {}" starts with a complete one and still
// fails, because a second follows. The explicit length 5 keeps the NUL in the last body and the
// two characters behind it.
TEST_F(TransportTest, AcceptedBodyThatIsNotJSONFailsWithoutTouchingTheRecord) {
  // A value, a NUL byte and more: the JSON reader alone would stop at the NUL.
  for (const std::string& body : {std::string("<html>"), std::string(), std::string("{\"id\":"),
                                  std::string("{} {}"), std::string("{}\0{x", 5)}) {
    SCOPED_TRACE(body);
    server_.SetReply(Reply{200, body, "text/html"});
    Recorder record;
    LogCapture log;
    const Status err = Config().Call("GET", "/files/x", "k", nullptr, &record);
    // A failure whose HTTP status is 200: the service accepted the request and just the answer is
    // unreadable. A caller must not conclude from ok() being false that nothing was done.
    EXPECT_EQ(err.code(), StatusCode::kDataLoss);
    EXPECT_EQ(err.http_status(), 200);
    EXPECT_THAT(err.Text(), HasSubstr("parse error"));
    EXPECT_FALSE(record.data.has_value());
    EXPECT_EQ(log.messages().size(), 1u);  // the Requesting line only
  }
}

TEST_F(TransportTest, DebugAddsTheTraceLines) {
  server_.SetReply(Reply{200, "{\"a\":\"\xE2\x80\xA8\"}", "application/json"});
  internal::debug = true;
  LogCapture log;
  const Status err = Config().Call("GET", "/files", "k", nullptr, nullptr);
  // Switched off before the first ASSERT, which leaves the test on failure. The flag is global, so
  // leaving it on would add trace lines to later tests in the same process and break their exact
  // log checks.
  internal::debug = false;
  ASSERT_TRUE(err.ok());
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Requesting GET \"/v1/files\"\n");
  // The duration differs from run to run, so the line is checked by its start and its end.
  EXPECT_THAT(messages[1], StartsWith("Completed in "));
  EXPECT_THAT(messages[1], ::testing::EndsWith("s\n"));
  EXPECT_EQ(messages[2], "Tolvex Response: \"{\\\"a\\\":\\\"\\u2028\\\"}\"\n");
}

TEST_F(TransportTest, UnknownKindFailsAtSend) {
  // A null value leaves the variable unset, so a setting on the machine running the test cannot
  // play a part.
  ScopedEnv uploads("TOLVEX_UPLOADS_URL", nullptr);
  // Asking for an unknown kind still gives a usable pointer; the failure shows up at Call. Without
  // a base URL, "files" is joined to a bare "/files", which has no scheme to send it by.
  const std::shared_ptr<Backend> backend = GetBackend("nowhere");
  LogCapture log;
  const Status err = backend->Call("POST", "files", "k", nullptr, nullptr);
  EXPECT_EQ(err.Text(), "Post \"/files\": unsupported protocol scheme \"\"");
  // The request could be built and failed at sending, so the "Requesting" line comes first, unlike
  // for a malformed URL. The log gives the method as POST, the error as "Post".
  EXPECT_THAT(log.messages(), ElementsAre("Requesting POST \"/files\"\n",
                                          "Request to Tolvex failed: " + err.Text() + "\n"));
}

TEST_F(TransportTest, TimeLimitCancelsTheExchange) {
  // The limit of 300 ms is far below the 5 seconds of the first reply, so the wait ends by the
  // limit and never by the answer.
  const auto client = NewCurlTransport(WithTimeout(std::chrono::milliseconds(300)));
  struct Case {
    const char* name;
    Reply reply;
    std::string log;  // the line after Requesting
  };
  // The log line tells how far the exchange got: before the status arrives the request counts as
  // failed, after it the response counts as unreadable. The error says "timed out" in both.
  const Case cases[] = {
      {"no answer in time", Reply{200, "{}", "application/json", std::chrono::seconds(5)},
       "Request to Tolvex failed: "},
      // The status arrived; the body never does.
      {"body stalls", Reply{200, "{}", "application/json", {}, Reply::Fault::kStallBody},
       "Cannot parse Tolvex response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetReply(c.reply);
    LogCapture log;
    Recorder record;
    const Status err = Config(client).Call("GET", "/files", "k", nullptr, &record);
    EXPECT_THAT(err.Text(), HasSubstr("timed out"));
    EXPECT_FALSE(record.data.has_value());
    // Stops the test unless both lines are there, as the next check reads the second by index.
    ASSERT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(log.messages()[1], c.log + err.Text() + "\n");
  }
}

// A status of 200 is not enough for success: the body must arrive complete before the record sees
// any of it. As the status was received, the log speaks of the response and not of the request.
TEST_F(TransportTest, ShortBodyIsAReadError) {
  server_.SetReply(Reply{200, "{\"id\":1}", "application/json", {}, Reply::Fault::kShortBody});
  LogCapture log;
  Recorder record;
  const Status err = Config().Call("GET", "/files", "k", nullptr, &record);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(record.data.has_value());
  EXPECT_THAT(log.messages(), ElementsAre(StartsWith("Requesting"),
                                          "Cannot parse Tolvex response: " + err.Text() + "\n"));
}

TEST_F(TransportTest, ConnectionRefused) {
  int port;
  {
    // The server takes a port and is gone at the end of the block, which leaves a number that was
    // valid a moment ago and on which this test no longer listens.
    LoopbackServer gone;
    port = gone.port();
  }
  const BackendConfiguration config("uploads", "http://127.0.0.1:" + std::to_string(port) + "/v1",
                                    client_);
  LogCapture log;
  const Status err = config.Call("GET", "/files", "k", nullptr, nullptr);
  // The port that follows changes from run to run, so the start of the text is compared here and
  // the full text in the log check.
  EXPECT_THAT(err.Text(), StartsWith("Get \"http://127.0.0.1:"));
  EXPECT_THAT(log.messages(), ElementsAre(StartsWith("Requesting"),
                                          "Request to Tolvex failed: " + err.Text() + "\n"));
}

TEST_F(TransportTest, SequentialCallsReuseOneConnection) {
  const BackendConfiguration config = Config(NewCurlTransport());
  LogCapture quiet;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(config.Call("GET", "/files/x", "k", nullptr, nullptr).ok());
  }
  EXPECT_EQ(server_.requests().size(), 1000u);
  // Holds only if every exchange leaves its connection fit for the next one. Opening one per call
  // would count 1000 here.
  EXPECT_EQ(server_.connections(), 1u);
}

TEST_F(TransportTest, SharedClientServesSeveralThreads) {
  // The four threads share this one configuration and its client by reference, while each call has
  // its own Recorder, so the transport is the only thing put to the test for concurrent use.
  const BackendConfiguration config = Config(NewCurlTransport());
  LogCapture quiet;
  // The threads just count failures and the main thread judges the total after the joins. The
  // counter is atomic because several threads may raise it at once.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Recorder record;
        if (!config.Call("GET", "/files/x", "k", nullptr, &record).ok()) ++failures;
      }
    });
  }
  // Joining comes first, since the threads hold references to local variables and the counts are
  // final only when all have ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server_.requests().size(), 200u);
  // No more than four calls are in flight at a time, so a client that reuses connections needs at
  // most four for the 4 × 50 = 200 requests.
  EXPECT_LE(server_.connections(), 4u);
}

TEST_F(TransportTest, KeyNeverAppearsInLogsOrErrors) {
  const std::string key = "sk_test_VERYSECRET_4242";
  const std::string encoded = "c2tfdGVzdF9WRVJZU0VDUkVUXzQyNDI";  // Base64 of key + ":"
  const BackendConfiguration config =
      Config(NewCurlTransport(WithTimeout(std::chrono::milliseconds(200))));
  // Chosen to reach different error and log paths: success, a refusal that can be read, one that
  // cannot, and an answer that takes 2 seconds against a limit of 200 ms.
  const Reply replies[] = {
      Reply{200, "{}"},
      Reply{
          401,
          R"({"error":{"type":"invalid_request_error","message":"Invalid API Key provided: ****4242"}})"},
      Reply{500, "<html>oops</html>", "text/html"},
      Reply{200, "{}", "application/json", std::chrono::seconds(2)},
  };
  std::string seen;
  {
    LogCapture log;
    for (const Reply& reply : replies) {
      server_.SetReply(reply);
      seen += config.Call("POST", "/files", key, nullptr, nullptr).Text();
      // Adds the path on which the request cannot even be built, where the error quotes the URL.
      seen += config.Call("GET", "/files/%zz", key, nullptr, nullptr).Text();
    }
    seen += log.text();
  }
  // Looks for the middle of the key and not its last digits, because the service's own message in
  // the 401 reply shows those in masked form.
  EXPECT_THAT(seen, Not(HasSubstr("VERYSECRET")));
  EXPECT_THAT(seen, Not(HasSubstr(encoded)));
  // Guards the two checks above, which would also pass on empty text: log lines really were
  // collected.
  EXPECT_THAT(seen, HasSubstr("Requesting POST"));
}

TEST_F(TransportTest, DiscardedLogLinesReachNoSinkUntilOneIsSet) {
  const BackendConfiguration config = Config();
  LogCapture log;  // its sink is set first; discarding overrides it
  DiscardLogLines();
  // This reply makes a call write two lines, as the second half shows, so an empty capture means
  // that lines were dropped and not that there were none.
  server_.SetReply(Reply{403, "<html>no</html>", "text/html"});
  EXPECT_FALSE(config.Call("GET", "/files", "k", nullptr, nullptr).ok());
  EXPECT_THAT(log.lines(), IsEmpty());
  {
    LogCapture again;  // setting a sink ends the discarding
    // Same call and same reply as before, so the sink is the one thing that differs.
    EXPECT_FALSE(config.Call("GET", "/files", "k", nullptr, nullptr).ok());
    EXPECT_THAT(again.messages(), ElementsAre(StartsWith("Requesting GET"),
                                              StartsWith("Unparsable error returned from Tolvex")));
  }
}

TEST(RawTransportTest, LowerCaseGetPutsFormInQueryAndKeepsTheMethod) {
  RawServer server(Ok);
  FormValues form;
  form.Add("b", "2");
  form.Add("a", "1");
  LogCapture log;
  const BackendConfiguration config("uploads", server.url() + "/v1", NewCurlTransport());
  // The choice between query and body ignores the case of the method, while the method itself goes
  // out as written.
  ASSERT_TRUE(config.Call("get", "/files", "k", &form, nullptr).ok());
  EXPECT_THAT(server.request_lines(), ElementsAre("get /v1/files?a=1&b=2 HTTP/1.1"));
  EXPECT_THAT(server.heads().at(0), Not(HasSubstr("Content-Length")));
  // The line shows the path without the query, so the form's values do not get into the log.
  EXPECT_THAT(log.messages(), ElementsAre("Requesting get \"/v1/files\"\n"));
}

TEST_F(TransportTest, ProxyFromTheEnvironment) {
  RawServer proxy(Forbidden);
  // Names under .test are reserved and do not resolve in public DNS, so a request that bypassed
  // the proxy by mistake would fail and leave no line at the proxy.
  const std::string target = "http://files.example.test/v1";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string base;
    std::string proxied;  // the request line the proxy saw; empty: went direct
  };
  // A plain http request reaches a proxy with the full URL in its request line, and an https one
  // as CONNECT with host and port, which is how the two are told apart. The upper-case variable is
  // asked first and the lower-case one counts when that is unset or empty.
  const Case cases[] = {
      {"HTTP_PROXY for http",
       {{"HTTP_PROXY", proxy.url()}},
       target,
       "GET http://files.example.test/v1/files HTTP/1.1"},
      {"http_proxy when HTTP_PROXY is unset",
       {{"http_proxy", proxy.url()}},
       target,
       "GET http://files.example.test/v1/files HTTP/1.1"},
      // https goes through the same proxy, as a tunnel.
      {"HTTP_PROXY for https",
       {{"HTTP_PROXY", proxy.url()}},
       "https://files.example.test/v1",
       "CONNECT files.example.test:443 HTTP/1.1"},
      {"NO_PROXY bypasses",
       {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}},
       server_.url() + "/v1",
       ""},
      {"no_proxy when NO_PROXY is unset",
       {{"HTTP_PROXY", proxy.url()}, {"no_proxy", "127.0.0.1"}},
       server_.url() + "/v1",
       ""},
      // An empty variable counts as unset.
      {"http_proxy when HTTP_PROXY is empty",
       {{"HTTP_PROXY", ""}, {"http_proxy", proxy.url()}},
       target,
       "GET http://files.example.test/v1/files HTTP/1.1"},
      {"no_proxy when NO_PROXY is empty",
       {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", ""}, {"no_proxy", "127.0.0.1"}},
       server_.url() + "/v1",
       ""},
      // The key would reach the proxy in the clear over plain http.
      {"loopback is never proxied", {{"HTTP_PROXY", proxy.url()}}, server_.url() + "/v1", ""},
      {"nor is localhost",
       {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "files.example.test"}},
       "http://localhost:" + std::to_string(server_.port()) + "/v1",
       ""},
      // Only the two variables above name a proxy.
      {"other variables are ignored",
       {{"HTTPS_PROXY", proxy.url()}, {"ALL_PROXY", proxy.url()}, {"all_proxy", proxy.url()}},
       server_.url() + "/v1",
       ""},
  };
  const char* names[] = {"HTTP_PROXY",  "http_proxy",  "NO_PROXY",  "no_proxy",
                         "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Transport> client;
    {
      std::vector<std::unique_ptr<ScopedEnv>> env;
      // All eight names are unset before the case's own variables are added, so a proxy configured
      // on the machine running the test cannot decide a case.
      for (const char* name : names) env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
      for (const auto& [name, value] : c.env)
        env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
      client = NewCurlTransport();  // reads the variables now
    }
    // Proxy and server serve the whole table, so each case is judged by how much the two lists
    // grow: one gains a single entry and the other none, which also rules out a request sent both
    // ways.
    const size_t proxied_before = proxy.request_lines().size();
    const size_t direct_before = server_.requests().size();
    LogCapture quiet;
    const Status err = BackendConfiguration("uploads", c.base, client)
                           .Call("GET", "/files", "k", nullptr, nullptr);
    const auto lines = proxy.request_lines();
    if (c.proxied.empty()) {
      EXPECT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(lines.size(), proxied_before);
      EXPECT_EQ(server_.requests().size(), direct_before + 1);
    } else {
      // The proxy answers 403 to a forwarded request and to a CONNECT alike, so an error is the
      // expected result of every proxied case.
      EXPECT_FALSE(err.ok());
      ASSERT_EQ(lines.size(), proxied_before + 1);
      EXPECT_EQ(lines.back(), c.proxied);
      EXPECT_EQ(server_.requests().size(), direct_before);
    }
  }
}

}  // namespace
}  // namespace tolvex
