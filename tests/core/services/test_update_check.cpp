/*
 * Tests version comparison, the filter for download pages, and the update check against a real
 * HTTPS server on the loopback address. Once per suite, openssl makes a throwaway certificate
 * authority and two server certificates; each server test then starts a TestServer, fills its
 * routes and runs check_for_update() against it. The server shares the test's thread and answers
 * only while an event loop runs, so routes must be in place before the check starts. outcome()
 * reduces a result or an exception to a short text, which lets the tables compare whole outcomes
 * as strings.
 */
#include "services/update_check.h"

#include "services/app_identity.h"
#include "services/i18n.h"
#include "support/test_support.h"
#include "support/waits.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

namespace vandrell {
namespace {

// ---------------------------------------------------------------------------
// Version numbers

TEST(UpdateVersion, SequencesAndOrderAgainstInstalledVersion) {
  // The rows below, the expected User-Agent and the manifest tests are written for this version.
  // Raising APP_VERSION stops the test here, before the rows give confusing failures.
  ASSERT_STREQ(APP_VERSION, "1.3.5");
  // The parts are strings of digits because a run may exceed any integer type; leading zeros are
  // dropped, so "006" is "6".
  struct Case {
    const char* version;
    std::vector<std::string> sequence;
    bool newer;
  };
  const Case cases[] = {
      {"1.3.5", {"1", "3", "5"}, false},
      {"1.3.10", {"1", "3", "10"}, true},
      {"v1.4", {"1", "4"}, true},
      {"vv1.4", {"1", "4"}, true},
      {"V1.4", {"1", "4"}, true},  // not a digit, so dropped like any letter
      {"1.3.5.0", {"1", "3", "5", "0"}, true},
      {"1.3", {"1", "3"}, false},
      {"1.3.5b2", {"1", "3", "5"}, false},  // a pre-release of the installed version
      {"1.3.4-beta", {"1", "3", "4"}, false},
      {"beta", {"0"}, false},
      {"", {"0"}, false},
      {"1..6", {"1", "0", "6"}, false},
      {"  01.03.006 ", {"1", "3", "6"}, true},
      // Runs far beyond any integer type still compare by value.
      {"1.3.123456789012345678901234567890", {"1", "3", "123456789012345678901234567890"}, true},
      {"1.3.000000000000000000000000000005", {"1", "3", "5"}, false},
      {"0.99999999999999999999999999", {"0", "99999999999999999999999999"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(detail::version_tuple(QString::fromUtf8(c.version)), c.sequence);
    EXPECT_EQ(detail::is_newer_version(QString::fromUtf8(c.version), QStringLiteral("1.3.5")),
              c.newer);
  }
}

// A pre-release's digits never run into its release number: "1.4-rc1" is
// older than 1.4 and than 1.9, not release 1.41.
TEST(UpdateVersion, PreReleasesRankBelowTheirReleaseAndNeverAboveAHigherOne) {
  struct Case {
    const char* older;
    const char* newer;
  };
  const Case cases[] = {
      {"1.4-rc1", "1.4"},
      {"1.4", "1.9"},
      {"1.4-rc1", "1.9"},
      {"1.9", "1.10"},
      {"1.4-rc1", "1.4-rc2"},
      {"1.4-rc9", "1.4-rc10"},
      {"1.4-rc0", "1.4-rc1"},
      {"1.4-beta", "1.4-rc1"},
      {"1.4-beta2", "1.4-beta.3"},
      {"1.4-rc", "1.4-rc1"},       // a tag that is the start of the other is the older
      {"1.4-1", "1.4-rc"},         // a number ranks below a word
      {"1.3.5b2", "1.3.5"},        // a tag without a separator is a tag all the same
      {"1.3.5", "1.3.6b1"},
      {"1.4-rc1", "1.4.0-rc1"},    // releases compare first, without padding
      {"1.4-RC1", "1.4-rc2"},      // letters compare without case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.older) + " < " + c.newer);
    const QString older = QString::fromUtf8(c.older);
    const QString newer = QString::fromUtf8(c.newer);
    // Asking in both directions also catches a comparison that calls the pair equal or answers
    // true for everything.
    EXPECT_TRUE(detail::is_newer_version(newer, older));
    EXPECT_FALSE(detail::is_newer_version(older, newer));
  }
  struct Same {
    const char* a;
    const char* b;
  };
  // Separators and leading zeros inside a tag do not count, so "rc1", "rc.1" and "rc01" are one
  // tag, and a trailing "-" with nothing after it is no tag.
  const Same same[] = {{"1.4-rc1", "1.4-rc.1"}, {"1.4-rc1", "1.4rc01"}, {"v1.4-", "1.4"}};
  for (const Same& c : same) {
    SCOPED_TRACE(std::string(c.a) + " = " + c.b);
    EXPECT_EQ(detail::compare_versions(detail::version_parts(QString::fromUtf8(c.a)),
                                       detail::version_parts(QString::fromUtf8(c.b))),
              0);
  }
}

TEST(UpdateVersion, ComparisonIsATotalOrderWithoutPadding) {
  using V = std::vector<std::string>;
  struct Case {
    V a, b;
    int expected;
  };
  // The part counts are not evened out, so 1.3 ranks below 1.3.0. Comparing as plain text would
  // put "9" after "10"; without leading zeros, the longer run of digits is the larger number.
  const Case cases[] = {
      {{"1", "3"}, {"1", "3", "0"}, -1},
      {{"1", "3", "0"}, {"1", "3", "0"}, 0},
      {{"9"}, {"10"}, -1},
      {{"99999999999999999999"}, {"100000000000000000000"}, -1},
      {{"2"}, {"1", "999"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
    EXPECT_EQ(detail::compare_version_tuples(c.a, c.b), c.expected);
    // Swapping the sides must flip the sign, and 0 must stay 0.
    EXPECT_EQ(detail::compare_version_tuples(c.b, c.a), -c.expected);
  }
}

TEST(UpdateVersion, OnlyHttpsPagesWithAHostAreOffered) {
  struct Case {
    const char* url;
    bool kept;
  };
  const Case cases[] = {
      {"https://example.org/download?from=app#top", true},
      {"HTTPS://Example.org/", true},
      {"http://example.org/download", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https:///download", false},
      {"https:example.org", false},
      {"//example.org/download", false},
      {"https://exa mple.org/", false},
      {" https://example.org/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const QString url = QString::fromUtf8(c.url);
    // A kept address comes back exactly as given, capitals included; a refused one is replaced by
    // the default page instead of raising an error.
    EXPECT_EQ(detail::safe_download_url(url), c.kept ? url : DEFAULT_DOWNLOAD_URL);
  }
  EXPECT_EQ(DEFAULT_DOWNLOAD_URL, QStringLiteral("https://") + QLatin1String(WEBSITE_DOMAIN));
  EXPECT_EQ(UPDATE_URL, DEFAULT_DOWNLOAD_URL + QStringLiteral("/version.json"));
}

// ---------------------------------------------------------------------------
// A local HTTPS server

// A certificate authority and server certificates made for this run.
struct Pki {
  QSslCertificate ca;
  QSslCertificate server_cert;   // for 127.0.0.1, signed by ca
  // Differs from server_cert in its name but shares its key and signer, so a refusal points to the
  // host check.
  QSslCertificate wrong_name;    // for another host, signed by ca
  QSslKey server_key;
};

// Returns an empty text on success, otherwise what failed. It needs the openssl command line tool
// and leaves its files in the given folder.
std::string make_pki(const QString& dir, Pki* pki) {
  const std::string d = dir.toStdString();
  // With -nodes the private keys are stored unencrypted, so they can be read back without a
  // passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The commands are chained with &&, so the first failure ends the script with a non-zero status.
  // The host is matched against subjectAltName, and an address needs an IP entry there, not a DNS
  // one. The doubled backslashes leave "\n" for printf to turn into line breaks.
  const std::string script =
      "cd '" + d + "' && "
      "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Vandrell Test CA'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
      "openssl req" + ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && "
      "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > good.ext && "
      "printf 'subjectAltName=DNS:other.invalid\\nextendedKeyUsage=serverAuth\\n' > wrong.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile good.ext -out server.pem && "
      "openssl req -new -key server.key -out wrong.csr -subj '/CN=other.invalid' && "
      "openssl x509 -req -in wrong.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile wrong.ext -out wrong.pem";
  std::string output;
  if (testing::run_command(script, &output) != 0) return "openssl failed: " + output;
  // An unreadable file gives a null certificate here, which the isNull() checks further down
  // report.
  auto one = [&](const char* name) {
    const auto certs = QSslCertificate::fromPath(dir + "/" + name);
    return certs.isEmpty() ? QSslCertificate() : certs.first();
  };
  pki->ca = one("ca.pem");
  pki->server_cert = one("server.pem");
  pki->wrong_name = one("wrong.pem");
  QFile key(dir + "/server.key");
  if (!key.open(QIODevice::ReadOnly)) return "no server key";
  // QSslKey cannot find out the algorithm by itself; Ec matches the "-newkey ec" used above.
  pki->server_key = QSslKey(key.readAll(), QSsl::Ec);
  if (pki->ca.isNull() || pki->server_cert.isNull() || pki->wrong_name.isNull() ||
      pki->server_key.isNull())
    return "certificates unreadable";
  return {};
}

// Extra headers go straight before the blank line, so each must end with its own "\r\n".
// "Connection: close" fits a server that hangs up after each answer, which makes every request a
// connection of its own.
QByteArray http(int status, const QByteArray& body, const QByteArray& headers = {}) {
  return "HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: application/json\r\n"
         "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n" +
         headers + "\r\n" + body;
}

// What the server does with a request for one path.
struct Route {
  // Answer sends everything and hangs up, Silent reads the request and never replies, Trickle
  // sends the head and then single blanks over several seconds.
  enum class Kind { Answer, Silent, Trickle } kind = Kind::Answer;
  QByteArray answer;  // the whole answer, or for Trickle its head
};

// Runs on the test's thread: the check's own event loop serves it.
class TestServer : public QTcpServer {
public:
  // Port 0 lets the system pick a free port, so servers can run side by side; url() asks for the
  // number. The constructor does not report a failed listen(), which is why SetUp checks
  // isListening().
  TestServer(bool tls, QSslCertificate cert, QSslKey key)
      : tls_(tls), cert_(std::move(cert)), key_(std::move(key)) {
    listen(QHostAddress::LocalHost, 0);
  }

  QString url(const QString& path) const {
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(tls_ ? "https" : "http")
        .arg(serverPort())
        .arg(path);
  }

  // Keyed by the path as it stands in the request line; an unknown path gets a 404. The lookup
  // happens per request, so a test may change routes between two checks.
  std::map<QByteArray, Route> routes;
  bool silent_before_handshake = false;
  // Counted before the handshake, so 0 proves that no client connected at all, not just that none
  // got through.
  int connections = 0;
  std::vector<QByteArray> requests;  // each request's head, as received
  int trickles_cut_short = 0;        // trickled answers the client hung up on before their end

protected:
  // Replaces the default handling, which would create a plain QTcpSocket. The socket belongs to
  // the server and goes with it. Without TLS the same QSslSocket simply stays unencrypted, so both
  // kinds of server share this code.
  void incomingConnection(qintptr descriptor) override {
    ++connections;
    auto* socket = new QSslSocket(this);
    socket->setSocketDescriptor(descriptor);
    // The TCP connection stands, but the client's handshake is never answered.
    if (silent_before_handshake) return;
    connect(socket, &QIODevice::readyRead, socket, [this, socket] { on_data(socket); });
    if (tls_) {
      socket->setLocalCertificate(cert_);
      socket->setPrivateKey(key_);
      // Means that the server asks the client for no certificate; how the client checks the server
      // is untouched by it.
      socket->setPeerVerifyMode(QSslSocket::VerifyNone);
      socket->startServerEncryption();
    }
  }

private:
  void on_data(QSslSocket* socket) {
    // A request head may arrive in several pieces, so they are collected per socket until the
    // blank line shows up.
    QByteArray& buffer = pending_[socket];
    buffer += socket->readAll();
    const auto end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QByteArray head = buffer.left(end);
    buffer.clear();
    requests.push_back(head);
    // "GET /version.json HTTP/1.1" split at blanks has the path as its second piece. value(1)
    // gives an empty array for a malformed line, where indexing would be out of range.
    const QByteArray path = head.split(' ').value(1);
    const auto it = routes.find(path);
    const Route route = it == routes.end() ? Route{Route::Kind::Answer, http(404, "{}")}
                                           : it->second;
    switch (route.kind) {
      case Route::Kind::Silent:
        return;
      case Route::Kind::Answer:
        socket->write(route.answer);
        // Closes only after the pending bytes have been written, so the answer is not cut off.
        socket->disconnectFromHost();
        return;
      case Route::Kind::Trickle: {
        socket->write(route.answer);
        // Ends after a while, so a client without a deadline fails rather than hangs.
        auto* timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [socket, timer, ticks = 0]() mutable {
          socket->write(" ");
          if (++ticks == 50) {
            // The timer must stop before the connection closes: the handler below takes a timer
            // that is still active as a sign that the client hung up first.
            timer->stop();
            socket->disconnectFromHost();
          }
        });
        // The client gave up first while the answer still trickles.
        connect(socket, &QAbstractSocket::disconnected, this, [this, timer] {
          if (timer->isActive()) ++trickles_cut_short;
        });
        // Blanks come every 150 ms, well within the one second the test allows, so a limit on
        // single waits would never strike. Fifty of them take 7.5 seconds, far beyond that
        // deadline.
        timer->start(150);
        return;
      }
    }
  }

  bool tls_;
  QSslCertificate cert_;
  QSslKey key_;
  // Sockets live as long as the server, so a pointer used as a key is never reused for another
  // connection.
  std::map<QSslSocket*, QByteArray> pending_;
};

// The outcome of one check, as a text that names what went wrong.
std::string outcome(const std::function<std::optional<UpdateInfo>()>& check) {
  try {
    const auto info = check();
    // No value means that the manifest was read and offers nothing newer.
    if (!info) return "current";
    // Long enough to tell the cases apart, short enough to read in a failure.
    return "newer " + info->version.toStdString() + " | " + info->url.toStdString() + " | " +
           info->notes.left(80).toStdString();
  } catch (const UpdateCheckError& e) {
    // Compared through tr(), so the match does not depend on the German source text being the
    // language shown.
    if (e.message() ==
        tr(u8"Der Update-Server ist gerade nicht erreichbar. Bitte versuche es später erneut."))
      return "unreachable";
    if (e.message() == tr(u8"Die Update-Informationen konnten nicht gelesen werden."))
      return "unreadable";
    // An unexpected message is passed on in full so the failed comparison shows it.
    return std::string("other message: ") + e.what();
  }
}

const std::string kDefault = DEFAULT_DOWNLOAD_URL.toStdString();

// The certificates are shared by the suite because making them starts several processes. The
// server is new for each test, so routes, counters and recorded requests start empty.
class UpdateCheckServer : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Qt's networking needs an application object and a process may have only one, so an existing
    // one is used.
    if (!QCoreApplication::instance()) {
      // QCoreApplication keeps references to argc and argv for its whole life, so they must
      // outlive this function.
      static int argc = 1;
      static char name[] = "core_tests";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);  // lives for the whole process
    }
    dir_ = std::make_unique<QTemporaryDir>();
    pki_ = std::make_unique<Pki>();
    // The error is kept for SetUp, where every test of the suite reports it.
    pki_error_ = make_pki(dir_->path(), pki_.get());
  }
  static void TearDownTestSuite() {
    pki_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(QSslSocket::supportsSsl()) << "Qt has no TLS backend";
    ASSERT_EQ(pki_error_, "");
    server_ = std::make_unique<TestServer>(true, pki_->server_cert, pki_->server_key);
    ASSERT_TRUE(server_->isListening());
  }

  // The second member lists the authorities to trust. Left empty, the system's own roots apply.
  UpdateSource trusted(const QString& path = QStringLiteral("/version.json")) const {
    return UpdateSource{server_->url(path), {pki_->ca}};
  }

  // The source defaults to nothing because a default argument cannot use server_. It is worked out
  // at each call and so follows a server replaced in the middle of a test.
  std::string check(int timeout = 5, std::optional<UpdateSource> source = std::nullopt) {
    const UpdateSource s = source ? *source : trusted();
    return outcome([&] { return check_for_update(timeout, s); });
  }

  static inline std::unique_ptr<QTemporaryDir> dir_;
  static inline std::unique_ptr<Pki> pki_;
  static inline std::string pki_error_;
  std::unique_ptr<TestServer> server_;
};

// A complete manifest newer than the installed version. Served with an error status, it shows that
// the status alone makes the check refuse the answer.
const QByteArray kNewer = R"({"version": "2.0", "url": "https://example.org/dl", "notes": "Neu"})";

TEST_F(UpdateCheckServer, Transport) {
  struct Case {
    const char* name;
    std::function<void(TestServer&)> setup;
    int timeout;
    std::string expected;
    // Only the check's own deadline ends the answer before the server does.
    bool cut_short_by_the_deadline = false;
  };
  const std::string newer = "newer 2.0 | https://example.org/dl | Neu";
  // Rows in which the server never finishes get a timeout of one second to keep the run short; the
  // others should end long before their five.
  const Case cases[] = {
      {"200", [&](TestServer& s) { s.routes["/version.json"] = {Route::Kind::Answer, http(200, kNewer)}; },
       5, newer},
      {"404", [](TestServer&) {}, 5, "unreachable"},
      {"500", [](TestServer& s) { s.routes["/version.json"] = {Route::Kind::Answer, http(500, kNewer)}; },
       5, "unreachable"},
      {"302 without a target",
       [](TestServer& s) { s.routes["/version.json"] = {Route::Kind::Answer, http(302, kNewer)}; },
       5, "unreachable"},
      {"silent after the request",
       [](TestServer& s) { s.routes["/version.json"] = {Route::Kind::Silent, {}}; }, 1,
       "unreachable"},
      {"silent before the handshake", [](TestServer& s) { s.silent_before_handshake = true; }, 1,
       "unreachable"},
      {"redirect",
       [&](TestServer& s) {
         // The target is only a path, so it has to be resolved against the address of the request
         // that was redirected.
         s.routes["/version.json"] = {Route::Kind::Answer,
                                      http(301, "", "Location: /moved/version.json\r\n")};
         s.routes["/moved/version.json"] = {Route::Kind::Answer, http(200, kNewer)};
       },
       5, newer},
      {"redirects in a circle",
       [](TestServer& s) {
         s.routes["/version.json"] = {Route::Kind::Answer, http(302, "", "Location: /version.json\r\n")};
       },
       5, "unreachable"},
      // Each wait is short, but the answer never ends: the overall deadline stops it.
      {"endless trickle",
       [](TestServer& s) {
         // There is no Content-Length, so the client cannot tell how much is still to come and
         // keeps waiting for the connection to close.
         s.routes["/version.json"] = {Route::Kind::Trickle,
                                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"};
       },
       1, "unreachable", true},
      {"answer over the size cap",
       [](TestServer& s) {
         // The notes alone fill the cap and the text around them pushes the body over it. The JSON
         // itself is valid, so the size is what makes it unreadable.
         s.routes["/version.json"] = {
             Route::Kind::Answer,
             http(200, R"({"version": "2.0", "notes": ")" + QByteArray(MAX_MANIFEST_BYTES, 'x') + "\"}")};
       },
       5, "unreadable"},
      {"answer exactly at the size cap",
       [](TestServer& s) {
         QByteArray body = R"({"version": "2.0"})";
         // Blanks after the closing brace keep the JSON valid. The object takes 18 bytes, so
         // MAX_MANIFEST_BYTES - 18 blanks bring the body exactly to the cap.
         body += QByteArray(MAX_MANIFEST_BYTES - body.size(), ' ');
         s.routes["/version.json"] = {Route::Kind::Answer, http(200, body)};
       },
       5, "newer 2.0 | " + kDefault + " | "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per row clears routes and counters. check() reads server_ when it is called,
    // so it finds the new port.
    server_ = std::make_unique<TestServer>(true, pki_->server_cert, pki_->server_key);
    c.setup(*server_);
    EXPECT_EQ(check(c.timeout), c.expected);
    if (c.cut_short_by_the_deadline) {
      // The check's event loop has ended by now, so the server may learn of the hang-up only while
      // waiting here. The counter is needed because "unreachable" alone would not show which side
      // ended the answer.
      EXPECT_TRUE(testing::wait_until([&] { return server_->trickles_cut_short == 1; }, 20000))
          << "the answer ended before the check gave up";
    }
  }
}

TEST_F(UpdateCheckServer, CertificatesAreAlwaysVerified) {
  // The route holds a good manifest, so a refusal must come from the certificate.
  server_->routes["/version.json"] = {Route::Kind::Answer, http(200, kNewer)};
  // The system's roots do not know the test authority.
  EXPECT_EQ(check(5, UpdateSource{server_->url("/version.json"), {}}), "unreachable");

  // Signed by the trusted authority, but for another host.
  TestServer wrong(true, pki_->wrong_name, pki_->server_key);
  wrong.routes["/version.json"] = {Route::Kind::Answer, http(200, kNewer)};
  EXPECT_EQ(check(5, UpdateSource{wrong.url("/version.json"), {pki_->ca}}), "unreachable");
  // The counterpart: the first server, now with its authority trusted, delivers the manifest, so
  // the refusals above were not caused by a broken set-up.
  EXPECT_EQ(check(), "newer 2.0 | https://example.org/dl | Neu");
}

TEST_F(UpdateCheckServer, NeverFollowsARedirectToPlainHttp) {
  // Without TLS the certificate and key are not used, so empty ones will do.
  TestServer plain(false, QSslCertificate(), QSslKey());
  plain.routes["/version.json"] = {Route::Kind::Answer, http(200, kNewer)};
  server_->routes["/version.json"] = {
      Route::Kind::Answer, http(302, "", "Location: " + plain.url("/version.json").toUtf8() + "\r\n")};
  EXPECT_EQ(check(), "unreachable");
  // An error alone is not enough: the plain address must not even be contacted. Had the redirect
  // been followed, the outcome would have been "newer" as well.
  EXPECT_EQ(plain.connections, 0);
}

TEST_F(UpdateCheckServer, SendsOnlyTheRequestForTheManifest) {
  // The redirect also tries to set a cookie for the whole site, which the second request must not
  // send back.
  server_->routes["/version.json"] = {
      Route::Kind::Answer,
      http(302, "", "Location: /v2/version.json\r\nSet-Cookie: tracker=1; Path=/\r\n")};
  server_->routes["/v2/version.json"] = {Route::Kind::Answer, http(200, R"({"version": "1.3.5"})")};
  EXPECT_EQ(check(), "current");
  // One request for the redirect and one for its target.
  ASSERT_EQ(server_->requests.size(), 2u);
  const QByteArray first = server_->requests[0];
  EXPECT_TRUE(first.startsWith("GET /version.json HTTP/1.1\r\n")) << first.toStdString();
  for (const QByteArray& head : server_->requests) {
    SCOPED_TRACE(head.toStdString());
    EXPECT_TRUE(head.contains("\r\nUser-Agent: Vandrell/1.3.5\r\n"));
    // Header names may come in any case, so the head is lowered before the search. A missing
    // Content-Length shows that no body was announced.
    EXPECT_FALSE(head.toLower().contains("\r\ncookie:"));
    EXPECT_FALSE(head.toLower().contains("\r\ncontent-length:"));
  }
  // Each check asks anew.
  EXPECT_EQ(check(), "current");
  // Two more requests, so neither the redirect nor the manifest was taken from a cache.
  EXPECT_EQ(server_->requests.size(), 4u);
}

TEST_F(UpdateCheckServer, Manifests) {
  struct Case {
    const char* name;
    QByteArray body;
    std::string expected;
  };
  // The version is trimmed but otherwise shown as written: " v1.4 " is reported as "v1.4". Plain
  // numbers become text, 2 turning into "2", while null, lists and blank text are refused.
  // Decoding is strict: ED A0 80 encodes a lone surrogate and C0 AF a slash in two bytes, both
  // forbidden in UTF-8. The script row needs the delimiter "j" because its text contains a closing
  // parenthesis followed by a quote.
  const Case cases[] = {
      {"installed version", R"({"version": "1.3.5"})", "current"},
      {"older version", R"({"version": "1.2.9", "url": "https://example.org"})", "current"},
      {"defaults for url and notes", R"({"version": " v1.4 "})", "newer v1.4 | " + kDefault + " | "},
      {"all three, extra keys ignored",
       R"({"version": "1.3.10", "url": "https://example.org/dl", "notes": "<b>neu</b>", "x": [1]})",
       "newer 1.3.10 | https://example.org/dl | <b>neu</b>"},
      {"number as version", R"({"version": 2})", "newer 2 | " + kDefault + " | "},
      {"fraction as version", R"({"version": 1.4})", "newer 1.4 | " + kDefault + " | "},
      {"empty notes kept", R"({"version": "2", "notes": ""})", "newer 2 | " + kDefault + " | "},
      {"number as notes", R"({"version": "2", "notes": 7})", "newer 2 | " + kDefault + " | 7"},
      {"unicode text", R"({"version": "2", "notes": "Schnellere Gesichtserkennung – ü"})",
       "newer 2 | " + kDefault + " | Schnellere Gesichtserkennung – ü"},
      {"page not on https", R"({"version": "2", "url": "http://example.org/dl"})",
       "newer 2 | " + kDefault + " | "},
      {"script as page", R"j({"version": "2", "url": "javascript:alert(1)"})j",
       "newer 2 | " + kDefault + " | "},
      {"empty page", R"({"version": "2", "url": ""})", "newer 2 | " + kDefault + " | "},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"version": "2"})", "unreadable"},
      {"invalid UTF-8 byte", "{\"version\": \"2\xFF\"}", "unreadable"},
      {"encoded surrogate", "{\"version\": \"2\", \"notes\": \"\xED\xA0\x80\"}", "unreadable"},
      {"overlong encoding", "{\"version\": \"2\", \"notes\": \"\xC0\xAF\"}", "unreadable"},
      {"array", R"([{"version": "2"}])", "unreadable"},
      {"bare text", R"("2.0")", "unreadable"},
      {"not JSON", "version=2.0", "unreadable"},
      {"empty answer", "", "unreadable"},
      {"blank version", R"({"version": "   "})", "unreadable"},
      {"no version", R"({"url": "https://example.org"})", "unreadable"},
      {"null version", R"({"version": null})", "unreadable"},
      {"list as version", R"({"version": ["2"]})", "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all rows; replacing the route is enough because it is looked up at each
    // request.
    server_->routes["/version.json"] = {Route::Kind::Answer, http(200, c.body)};
    EXPECT_EQ(check(), c.expected);
  }
}

// A timeout that is not positive or an address without https is a mistake of the caller. It is
// reported as std::invalid_argument, not as an UpdateCheckError with a text for the user, so these
// calls bypass outcome().
TEST_F(UpdateCheckServer, RejectsCallerFaults) {
  EXPECT_THROW(check_for_update(0, trusted()), std::invalid_argument);
  EXPECT_THROW(check_for_update(-3, trusted()), std::invalid_argument);
  EXPECT_THROW(check_for_update(5, UpdateSource{server_->url("/version.json").replace("https", "http"), {}}),
               std::invalid_argument);
  // The arguments are checked before anything is sent.
  EXPECT_EQ(server_->connections, 0);
}

}  // namespace
}  // namespace vandrell
