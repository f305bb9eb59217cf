// The two fetches against a loopback server that answers each path as told:
// a document, a failure status, malformed JSON, a connection dropped mid-body
// or an answer too slow for the time limit.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "legacy-manifests/global_config.hpp"
#include "legacy-manifests/my_json_context.hpp"
#include "legacy-manifests/update_manifest.hpp"
#include "test-support/temp_dir.hpp"

namespace Quarn::UpdateSystem {
namespace {

using namespace std::chrono_literals;

// What the server does for a path. Document sends the stored body, Redirect uses the stored body
// as its target URL, and the others ignore it.
enum class Answer { Document, NotFound, ServerError, Malformed, Dropped, TooSlow, Null, Redirect };

// A self-signed certificate for 127.0.0.1, made fresh for each test run.
struct TestCertificate {
  // Fills in the certificate, signs it, then exports it as PEM. The signature covers all other
  // fields, so signing has to come after the last change.
  TestCertificate() {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    cert.reset(X509_new());
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starts a minute in the past, so a small clock step cannot make the certificate not yet
    // valid; it ends an hour ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // The client connects to an IP address, which is matched against an IP subject alternative
    // name. CA:TRUE lets the same certificate serve as the authority in a client's CA file.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the extension is still owned here and is freed next. The -1
      // appends it.
      X509_add_ext(cert.get(), extension, -1);
      X509_EXTENSION_free(extension);
    }
    X509_sign(cert.get(), key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // data points into the buffer owned by bio, so the text is copied into pem before bio is
    // destroyed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    pem.assign(data, static_cast<std::size_t>(length));
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
  std::string pem;
};

// An HTTP or HTTPS server on its own thread that answers by path and counts requests. The handler
// runs on the server's threads while the test calls Set and Count, so mutex_ guards both maps.
class LoopbackHost {
 public:
  // With a certificate the server speaks TLS, without one plain HTTP. The handler captures this,
  // so the object must stay at its address while the server runs.
  explicit LoopbackHost(const TestCertificate* tls = nullptr) {
    server_ = tls ? std::make_unique<httplib::SSLServer>(tls->cert.get(), tls->key.get())
                  : std::make_unique<httplib::Server>();
    server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      Answer answer;
      std::string body;
      {
        // The lock covers only the count and the copy of the answer. Holding it through Respond
        // would block Set and Count for the 800 ms of a slow answer.
        std::lock_guard lock(mutex_);
        // Counted before answering, so dropped and timed-out requests count as well.
        ++counts_[request.path];
        const auto found = answers_.find(request.path);
        // A path that was never set answers 404.
        answer = found == answers_.end() ? Answer::NotFound : found->second.first;
        body = found == answers_.end() ? std::string() : found->second.second;
      }
      Respond(answer, body, response);
    });
    // Binding comes before the thread starts, so the port is known once the constructor returns;
    // the system picks a free one.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the accept loop runs would be lost, so wait for it.
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes the listening call return so that join() can finish; destroying a thread that is
  // still joinable would terminate the program.
  ~LoopbackHost() {
    server_->stop();
    thread_.join();
  }

  // Replaces an earlier answer for the path but leaves its count, so counts add up over a whole
  // test.
  void Set(const std::string& path, Answer answer, std::string body = {}) {
    std::lock_guard lock(mutex_);
    answers_[path] = {answer, std::move(body)};
  }
  int Count(const std::string& path) {
    std::lock_guard lock(mutex_);
    // operator[] yields 0 for a path that was never requested.
    return counts_[path];
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return "http://" + Host() + path; }

 private:
  static void Respond(Answer answer, const std::string& body, httplib::Response& response) {
    switch (answer) {
      case Answer::Document:
        return response.set_content(body, "application/json");
      case Answer::Null:
        return response.set_content("null", "application/json");
      case Answer::NotFound:
        response.status = 404;
        return response.set_content("{}", "application/json");
      case Answer::ServerError:
        response.status = 500;
        return response.set_content("{}", "application/json");
      case Answer::Malformed:
        // The comma before the closing bracket makes this invalid JSON, although the status is a
        // success.
        return response.set_content(R"({"hosts":["a",]})", "application/json");
      case Answer::Dropped:
        // Declares 100 bytes, sends a few, then closes the connection.
        return response.set_content_provider(100, "application/json",
                                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                               // Writes the 8 bytes of {"hosts" once; returning
                                               // false then ends the transfer 92 bytes short of the
                                               // declared 100.
                                               if (offset == 0) sink.write("{\"hosts\"", 8);
                                               return false;
                                             });
      case Answer::Redirect:
        return response.set_redirect(body, 302);
      case Answer::TooSlow:
        // Longer than the 300 ms limit in SettingsFor, so clients using those settings give up
        // first.
        std::this_thread::sleep_for(800ms);
        return response.set_content("{}", "application/json");
    }
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::pair<Answer, std::string>> answers_;
  std::map<std::string, int> counts_;
};

// The host name differs from the primary document's, so the first endpoint of the result shows
// which copy was read.
constexpr const char* kConfigDocument = R"({"hosts":["fallback.example"],"launcher":{"href":"l"}})";

// Points both addresses at the test server under different paths, so their requests are counted
// apart.
FetchSettings SettingsFor(const LoopbackHost& host) {
  FetchSettings settings;
  settings.ConfigUrl = host.Url("/config.json");
  settings.FallbackConfigUrl = host.Url("/fallback/config.json");
  settings.RequestTimeout = 300ms;
  return settings;
}

struct FallbackCase {
  const char* name;
  Answer first;
  int fallback_requests;
};

// Transport failures, failure statuses, bodies cut short and time-outs go to
// the fallback endpoint; an answer that arrives but is not a document does not.
TEST(LegacyFetch, ConfigurationFallsBackOnlyOnRequestFailures) {
  const std::vector<FallbackCase> cases = {
      {"document", Answer::Document, 0}, {"404", Answer::NotFound, 1},
      {"500", Answer::ServerError, 1},   {"dropped connection", Answer::Dropped, 1},
      {"time-out", Answer::TooSlow, 1},  {"malformed", Answer::Malformed, 0},
  };
  for (const auto& c : cases) {
    // A new server for each case starts the counts at zero.
    LoopbackHost host;
    host.Set("/config.json", c.first, R"({"hosts":["primary.example"]})");
    host.Set("/fallback/config.json", Answer::Document, kConfigDocument);
    const FetchSettings settings = SettingsFor(host);
    // Malformed JSON arrives with a success status, so it surfaces as a parse error and the good
    // fallback document stays unread.
    if (c.first == Answer::Malformed) {
      EXPECT_THROW(GlobalConfig::Fetch(settings), JsonException) << c.name;
    } else {
      const auto config = GlobalConfig::Fetch(settings);
      ASSERT_TRUE(config) << c.name;
      EXPECT_EQ(config->Endpoints()->front(), c.fallback_requests ? "fallback.example" : "primary.example")
          << c.name;
    }
    EXPECT_EQ(host.Count("/config.json"), 1) << c.name;
    EXPECT_EQ(host.Count("/fallback/config.json"), c.fallback_requests) << c.name;
  }
}

TEST(LegacyFetch, FallbackFailureIsReportedAndNothingMoreIsAsked) {
  LoopbackHost host;
  const FetchSettings settings = SettingsFor(host);
  host.Set("/config.json", Answer::ServerError);
  host.Set("/fallback/config.json", Answer::NotFound);
  try {
    GlobalConfig::Fetch(settings);
    ADD_FAILURE() << "expected a failure";
  } catch (const HttpRequestException& e) {
    // 404 is the fallback's status; the primary answered 500. The error reported is therefore the
    // one from the last request.
    EXPECT_EQ(e.StatusCode(), 404);
  }
  host.Set("/fallback/config.json", Answer::Malformed);
  EXPECT_THROW(GlobalConfig::Fetch(settings), JsonException);
  host.Set("/fallback/config.json", Answer::Dropped);
  EXPECT_THROW(GlobalConfig::Fetch(settings), HttpIOException);
  // Three fetches so far, each asking both addresses once.
  EXPECT_EQ(host.Count("/config.json"), 3);
  EXPECT_EQ(host.Count("/fallback/config.json"), 3);

  // Redirects are followed; an oversized body is a request failure.
  host.Set("/config.json", Answer::Redirect, host.Url("/moved.json"));
  host.Set("/moved.json", Answer::Document, kConfigDocument);
  EXPECT_EQ(GlobalConfig::Fetch(settings)->Endpoints()->front(), "fallback.example");
  FetchSettings small = settings;
  // Ten bytes are too few for the configuration document behind the redirect but enough for the
  // fallback's {}.
  small.MaxResponseBytes = 10;
  host.Set("/fallback/config.json", Answer::Document, "{}");
  EXPECT_NE(GlobalConfig::Fetch(small), nullptr);
  // Requested once by the fetch that succeeded and once by the one over the size limit.
  EXPECT_EQ(host.Count("/moved.json"), 2);
  // One more than before: only the size failure went to the fallback, the followed redirect did
  // not.
  EXPECT_EQ(host.Count("/fallback/config.json"), 4);

  // A refused connection is a request failure too.
  FetchSettings refused = settings;
  {
    // The server lives just long enough to give out a port. After this block nothing listens
    // there, so a connection is refused.
    LoopbackHost closed;
    refused.ConfigUrl = closed.Url("/config.json");
  }
  host.Set("/fallback/config.json", Answer::Null);
  // The JSON literal null is a valid answer that yields a null pointer, not an exception; the
  // fallback was still asked, as the next count shows.
  EXPECT_EQ(GlobalConfig::Fetch(refused), nullptr);
  EXPECT_EQ(host.Count("/fallback/config.json"), 5);
}

// A redirect that cannot be completed is a failed request, not a body cut
// short: no status of the final answer was received.
TEST(LegacyFetch, FailedRedirectIsARequestFailureWithoutStatus) {
  LoopbackHost host;
  std::string refused_url;
  {
    LoopbackHost closed;
    refused_url = closed.Url("/gone.json");
  }
  host.Set("/to-refused.json", Answer::Redirect, refused_url);
  // Redirects to itself, so following it can never reach a final answer.
  host.Set("/loop.json", Answer::Redirect, host.Url("/loop.json"));
  FetchSettings settings = SettingsFor(host);
  for (const char* path : {"/to-refused.json", "/loop.json"}) {
    settings.ConfigUrl = host.Url(path);
    // The fallback uses the same path, so the error that comes out is also that of a failed
    // redirect.
    settings.FallbackConfigUrl = host.Url(path);
    try {
      GlobalConfig::Fetch(settings);
      ADD_FAILURE() << path << ": expected a failure";
    } catch (const HttpIOException& e) {
      ADD_FAILURE() << path << ": reported as a body cut short: " << e.what();
    } catch (const HttpRequestException& e) {
      // Status 0 means that none was received. It is required only for the refused target; the
      // loop case checks just the exception type.
      if (std::string_view(path) == "/to-refused.json") {
        EXPECT_EQ(e.StatusCode(), 0) << e.what();
      }
    }
  }
}

TEST(LegacyFetch, OtherFailuresPassUnchangedWithoutFallback) {
  LoopbackHost host;
  FetchSettings settings = SettingsFor(host);
  // The fallback would succeed, so a wrong switch to it would show as a missing exception and a
  // nonzero count.
  host.Set("/fallback/config.json", Answer::Document, kConfigDocument);
  settings.ConfigUrl = "file:///etc/passwd";
  EXPECT_THROW(GlobalConfig::Fetch(settings), ArgumentException);
  // The address is that of a running server, which leaves the scheme as the reason for the
  // refusal.
  settings.ConfigUrl = "ftp://" + host.Host() + "/config.json";
  EXPECT_THROW(GlobalConfig::Fetch(settings), ArgumentException);
  EXPECT_EQ(host.Count("/fallback/config.json"), 0);
}

// The manifest URL is built at the call; the body is read over https from the
// first endpoint; failures are not retried.
TEST(LegacyFetch, ManifestComesFromTheBuiltUrl) {
  static const TestCertificate tls;
  TolvarTest::TempDir dir;
  // The client takes its extra authorities from a file, so the certificate is written out before
  // the first fetch.
  TolvarTest::WriteFileText(dir / "ca.pem", tls.pem);
  LoopbackHost host(&tls);
  FetchSettings settings;
  settings.CaFile = (dir / "ca.pem").string();
  settings.RequestTimeout = 2s;

  // The first argument is the host list and the fourth the path template. With Ui and "x 64" the
  // template becomes manifests/Ui/x 64.json on this host.
  const auto config = std::make_shared<const GlobalConfig>(
      std::make_shared<std::vector<NullableString>>(std::vector<NullableString>{host.Host()}), nullptr,
      std::nullopt, "manifests/{component}/{variant}.json", nullptr, std::nullopt);
  // The server sees the path decoded: the blank stayed inside one segment.
  host.Set("/manifests/Ui/x 64.json", Answer::Document, R"({"comp":1,"ver":"4.0","pkgs":[]})");
  const auto manifest = UpdateManifest::Fetch(config, QuarnComponentKind::Ui, "x 64", settings);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Version(), "4.0");
  EXPECT_EQ(host.Count("/manifests/Ui/x 64.json"), 1);

  // No answer is set for this path, so the server sends 404; the count of 1 below shows that there
  // was no second attempt.
  EXPECT_THROW(UpdateManifest::Fetch(config, QuarnComponentKind::Tools, "x", settings), HttpRequestException);
  EXPECT_EQ(host.Count("/manifests/Tools/x.json"), 1);

  // Without the test authority the certificate is refused.
  FetchSettings untrusted = settings;
  // This file is never written, so the test certificate is not among the authorities loaded.
  untrusted.CaFile = (dir / "missing.pem").string();
  EXPECT_THROW(UpdateManifest::Fetch(config, QuarnComponentKind::Ui, "x 64", untrusted),
               HttpRequestException);

  // An https request is never redirected to plain http (nor to another scheme).
  LoopbackHost plain;
  // The plain server would answer the redirected request, so a followed downgrade would show up in
  // its count.
  plain.Set("/manifests/Ui/x 64.json", Answer::Document, "{}");
  // The blank is written as %20 because a redirect target is a URL; the server decodes it to the
  // path set above.
  host.Set("/manifests/Core/down.json", Answer::Redirect, plain.Url("/manifests/Ui/x%2064.json"));
  EXPECT_THROW(UpdateManifest::Fetch(config, QuarnComponentKind::Core, "down", settings),
               HttpRequestException);
  host.Set("/manifests/Core/file.json", Answer::Redirect, "file:///etc/hostname");
  EXPECT_THROW(UpdateManifest::Fetch(config, QuarnComponentKind::Core, "file", settings),
               HttpRequestException);
  // Zero shows that the redirect was refused before the plain server was contacted, not after its
  // answer.
  EXPECT_EQ(plain.Count("/manifests/Ui/x 64.json"), 0);

  const auto no_hosts =
      std::make_shared<const GlobalConfig>(nullptr, nullptr, std::nullopt, "m", nullptr, std::nullopt);
  // An absent host list leaves no address to build, which is reported as an argument error and not
  // as a failed request.
  EXPECT_THROW(UpdateManifest::Fetch(no_hosts, QuarnComponentKind::Ui, "x", settings), ArgumentNullException);
}

}  // namespace
}  // namespace Quarn::UpdateSystem
