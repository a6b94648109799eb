// Probes through proxies: plain requests, tunnels, authentication, and proxies that are broken.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestAuthority.h"
#include "tests/unit/common/http_probe_fixture.h"
#include "tests/unit/common/proxy_settings_double.h"
#include "vpn/Common/IP/HttpHeaderResponse.h"
#include "vpn/Common/IP/HttpProbe.h"

namespace {

using testing::Each;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::SizeIs;
using testing::StartsWith;
using tests::answering;
using tests::answeringOverTls;
using tests::Connection;
using tests::eventually;
using tests::ProxySettingsDouble;
using tests::RefusingPort;
using tests::RequestLog;
using tests::ScriptedServer;
using tests::SilentPort;
using tests::TestAuthority;
using tests::TlsServerContext;
using namespace std::chrono_literals;

constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr char kAuthenticate[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Office\"\r\n"
    "Content-Length: 0\r\n\r\n";

// An address that is never contacted: the proxy answers for it.
constexpr char kElsewhere[] = "192.0.2.1";

std::string proxyAt(unsigned short port) { return "http=http://127.0.0.1:" + std::to_string(port); }

/// A proxy that wants a user name and password, in whatever letter case it is asked.
ScriptedServer::Script authenticatingProxy(RequestLog* log) {
  return [log](Connection& connection) {
    for (std::string request = connection.readHead(); !request.empty();
         request = connection.readHead()) {
      log->add(request);
      // "user:secret"
      const bool known =
          request.find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n") != std::string::npos;
      connection.send(known ? kOk : kAuthenticate);
    }
  };
}

TEST_F(HttpProbeTest, APlainRequestGoesToTheProxyWhole) {
  RequestLog log;
  const ScriptedServer server(answering(kOk, &log));
  proxy.proxyServer = proxyAt(server.port());
  EXPECT_EQ(probe(8080, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  EXPECT_EQ(results.uiHttpStatusCode, 200U);
  ASSERT_EQ(log.all().size(), 1U);
  EXPECT_THAT(log.all()[0], StartsWith("GET http://192.0.2.1:8080/ HTTP/1.1\r\n"));
  EXPECT_THAT(log.all()[0], Not(HasSubstr("Authorization")));
}

TEST_F(HttpProbeTest, AProxyIsTakenInEverySpellingOfItsAddress) {
  const ScriptedServer server(answering(kOk));
  const std::string port = std::to_string(server.port());
  for (const std::string& text :
       {"http=http://127.0.0.1:" + port, "http://127.0.0.1:" + port, "127.0.0.1:" + port,
        "http=127.0.0.1:" + port, "http://127.0.0.1:" + port + "/", "http=HTTP://127.0.0.1:" + port,
        "http=http://127.0.0.1:" + port + " \t"}) {
    proxy.proxyServer = text;
    EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS) << text;
  }
  EXPECT_EQ(server.accepted(), 7U);
}

TEST_F(HttpProbeTest, AProxyMayHaveAnIpv6Address) {
  if (!tests::hasAddress("::1")) {
    GTEST_SKIP() << "this machine has no IPv6";
  }
  const ScriptedServer server(answering(kOk), "::1");
  proxy.proxyServer = "http=http://[::1]:" + std::to_string(server.port());
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
}

TEST_F(HttpProbeTest, AProxyWithoutAPortIsAtPort80) {
  // Nobody serves there, which is the proof: an address that were not understood is another error.
  for (const std::string host : {"127.80.80.80", "[::1]"}) {
    proxy.proxyServer = "http=http://" + host;
    if (tests::isListening({host == "[::1]" ? "::1" : host, 80})) {
      GTEST_SKIP() << "something serves at port 80 of this machine";
    }
    if (host == "[::1]" && !tests::hasAddress("::1")) {
      continue;
    }
    EXPECT_EQ(probe(81, kPatience, kElsewhere), HTTP_SESSION_ERROR_CONNECT);
    EXPECT_EQ(results.uiLastError, CURLE_COULDNT_CONNECT) << host;
  }
}

TEST_F(HttpProbeTest, AConfiguredProxyIsUsedWhateverTheEnvironmentExempts) {
  const ScriptedServer server(answering(kOk));
  setenv("no_proxy", "*", 1);
  proxy.proxyServer = proxyAt(server.port());
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  unsetenv("no_proxy");
}

class HttpProbeThroughNoProxy : public HttpProbeTest,
                                public testing::WithParamInterface<std::string> {};

TEST_P(HttpProbeThroughNoProxy, IsAConnectErrorAndSendsNothing) {
  const ScriptedServer server(answering(kOk));
  proxy.proxyServer = GetParam();
  EXPECT_EQ(probe(server.port()), HTTP_SESSION_ERROR_CONNECT);
  EXPECT_EQ(results.uiLastError, CURLE_COULDNT_RESOLVE_PROXY);
  EXPECT_EQ(server.accepted(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, HttpProbeThroughNoProxy,
    testing::Values("http=", "http=http://", "http=http://:3128", "socks5://127.0.0.1",
                    "http=http://a b", "http=http://u:p@127.0.0.1:1", "http=http://127.0.0.1:0",
                    "http=http://127.0.0.1:x", "http=http://127.0.0.1/x",
                    "http=http://127.0.0.1\r\nX: y", "http=http://[::1", "http=https://127.0.0.1:1",
                    " ", "HTTP=http://127.0.0.1:1", "https=http://127.0.0.1:1",
                    "http=http=http://127.0.0.1:1", "http=http://::1:3128", "http=http://[::1]3128",
                    "http=http://127.0.0.1:99999", "http=http://a:1;https=http://b:1",
                    "http= http://a b", std::string(1 << 20, 'a')),
    [](const auto& param) { return std::to_string(param.index); });

TEST_F(HttpProbeTest, AProxyThatRefusesTheConnectionIsAConnectError) {
  const RefusingPort closed("127.0.0.1");
  proxy.proxyServer = proxyAt(closed.Where().port);
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_ERROR_CONNECT);
  EXPECT_EQ(probeSecurely(443, kPatience, kElsewhere), HTTP_SESSION_ERROR_CONNECT);
  EXPECT_EQ(results.uiRtt, 0U);
}

TEST_F(HttpProbeTest, ASilentProxyIsATimeOut) {
  const SilentPort dead;
  proxy.proxyServer = proxyAt(dead.port());
  EXPECT_EQ(probe(80, 1, kElsewhere), HTTP_SESSION_ERROR_TIMEOUT);
  const ScriptedServer silent([](Connection& connection) { connection.waitForPeer(); });
  proxy.proxyServer = proxyAt(silent.port());
  EXPECT_EQ(probe(80, 1, kElsewhere), HTTP_SESSION_ERROR_TIMEOUT);
  EXPECT_EQ(probeSecurely(443, 1, kElsewhere), HTTP_SESSION_ERROR_TIMEOUT);
}

TEST_F(HttpProbeTest, AProxyThatAnswersGarbageIsAnInvalidResponse) {
  const ScriptedServer server(answering("SSH-2.0-x\r\n\r\n"));
  proxy.proxyServer = proxyAt(server.port());
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_ERROR_INVALID_SERVER_RESPONSE);
  EXPECT_GE(report().responseRttUs, 0);
}

TEST_F(HttpProbeTest, AProxyThatClosesTheTunnelIsAnInvalidResponse) {
  const ScriptedServer server([](Connection& connection) { connection.readHead(); });
  proxy.proxyServer = proxyAt(server.port());
  EXPECT_EQ(probeSecurely(443, kPatience, kElsewhere), HTTP_SESSION_ERROR_INVALID_SERVER_RESPONSE);
  EXPECT_GE(report().responseRttUs, 0);
  EXPECT_EQ(results.uiHttpStatusCode, 0U);
}

TEST_F(HttpProbeTest, EndlessHeadersOfAProxysConsentAreCutOff) {
  const ScriptedServer server([](Connection& connection) {
    connection.readHead();
    connection.send("HTTP/1.1 200 Established\r\n");
    while (connection.send("X-Header: some value or other\r\n")) {
    }
  });
  proxy.proxyServer = proxyAt(server.port());
  EXPECT_EQ(probeSecurely(443, kPatience, kElsewhere), HTTP_SESSION_ERROR_INVALID_SERVER_RESPONSE);
  EXPECT_LE(results.tstrResponseHeaders.size(), 64UL * 1024);
}

TEST_F(HttpProbeTest, APlainRequestThatNeedsAuthenticationIsASuccessWith407) {
  RequestLog log;
  const ScriptedServer server(authenticatingProxy(&log));
  proxy.proxyServer = proxyAt(server.port());
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  EXPECT_EQ(results.uiHttpStatusCode, 407U);
  CHttpHeaderResponse response;
  response.set(results.tstrResponseHeaders);
  EXPECT_EQ(response.getProxyAuthRealm("Basic"), "Office");
}

TEST_F(HttpProbeTest, ATunnelThatNeedsAuthenticationIsAnInvalidResponseWith407) {
  RequestLog log;
  const ScriptedServer server(authenticatingProxy(&log));
  proxy.proxyServer = proxyAt(server.port());
  EXPECT_EQ(probeSecurely(443, kPatience, kElsewhere), HTTP_SESSION_ERROR_INVALID_SERVER_RESPONSE);
  EXPECT_EQ(results.uiHttpStatusCode, 407U);
  CHttpHeaderResponse response;
  response.set(results.tstrResponseHeaders);
  EXPECT_EQ(response.getProxyAuthRealm("Basic"), "Office");
  ASSERT_EQ(log.all().size(), 1U);
  EXPECT_THAT(log.all()[0], StartsWith("CONNECT 192.0.2.1:443 HTTP/1.1\r\n"));
  EXPECT_GE(report().responseRttUs, 0);
}

TEST_F(HttpProbeTest, ATunnelThatIsRefusedIsAnInvalidResponseWithTheProxysStatus) {
  const ScriptedServer server(answering("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
  proxy.proxyServer = proxyAt(server.port());
  EXPECT_EQ(probeSecurely(443, kPatience, kElsewhere), HTTP_SESSION_ERROR_INVALID_SERVER_RESPONSE);
  EXPECT_EQ(results.uiHttpStatusCode, 403U);
}

TEST_F(HttpProbeTest, CredentialsAreGivenToAProxyThatAsks) {
  RequestLog log;
  const ScriptedServer server(authenticatingProxy(&log));
  proxy.proxyServer = proxyAt(server.port());
  proxy.proxyUser = "user";
  proxy.proxyPswd = "secret";
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  EXPECT_EQ(results.uiHttpStatusCode, 200U);
  EXPECT_EQ(results.tstrResponseHeaders, kOk);
}

TEST_F(HttpProbeTest, WrongCredentialsEndIn407) {
  RequestLog log;
  const ScriptedServer server(authenticatingProxy(&log));
  proxy.proxyServer = proxyAt(server.port());
  proxy.proxyUser = "user";
  proxy.proxyPswd = "wrong";
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  EXPECT_EQ(results.uiHttpStatusCode, 407U);
  EXPECT_LE(log.all().size(), 2U);
}

TEST_F(HttpProbeTest, CredentialsAreGivenToNoServer) {
  RequestLog log;
  const ScriptedServer server(authenticatingProxy(&log));
  proxy.proxyUser = "user";
  proxy.proxyPswd = "secret";
  EXPECT_EQ(probe(server.port()), HTTP_SESSION_SUCCESS);
  EXPECT_EQ(results.uiHttpStatusCode, 407U);
  ASSERT_EQ(log.all().size(), 1U);
  EXPECT_THAT(log.all()[0], Not(HasSubstr("Authorization")));
}

TEST_F(HttpProbeTest, ASecureProbeGoesThroughATunnel) {
  const TestAuthority authority;
  HttpProbe::setTrustFile(authority.file());
  RequestLog serverLog;
  RequestLog proxyLog;
  const ScriptedServer server(
      answeringOverTls(TlsServerContext(authority.issue()), kOk, &serverLog));
  const ScriptedServer tunnel([&](Connection& connection) {
    proxyLog.add(connection.readHead());
    connection.send("HTTP/1.1 200 Established\r\nX: proxy\r\n\r\n");
    connection.tunnelTo(server.port());
  });
  proxy.proxyServer = proxyAt(tunnel.port());
  proxy.proxyUser = "user";
  proxy.proxyPswd = "secret";
  EXPECT_EQ(probeSecurely(server.port()), HTTP_SESSION_SUCCESS);
  EXPECT_EQ(results.uiHttpStatusCode, 200U);
  EXPECT_EQ(results.tstrResponseHeaders, kOk);
  ASSERT_EQ(serverLog.all().size(), 1U);
  EXPECT_THAT(serverLog.all()[0], Not(HasSubstr("Proxy-Authorization")));
  ASSERT_EQ(proxyLog.all().size(), 1U);

  HttpProbe::setTrustFile("");
  EXPECT_EQ(probeSecurely(server.port()), HTTP_SESSION_ERROR_UNTRUSTED_CERTIFICATE);
  EXPECT_EQ(results.uiHttpStatusCode, 0U);
  EXPECT_GE(report().responseRttUs, 0);
}

TEST_F(HttpProbeTest, ThroughAProxyTheResponseIsMeasured) {
  const ScriptedServer server([](Connection& connection) {
    connection.readHead();
    connection.wait(300ms);
    connection.send(kOk);
  });
  proxy.proxyServer = proxyAt(server.port());
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  EXPECT_GE(results.uiRtt, 300U);
}

TEST_F(HttpProbeTest, ThroughATunnelTheServersResponseIsMeasured) {
  const TestAuthority authority;
  HttpProbe::setTrustFile(authority.file());
  const ScriptedServer server(
      [context = TlsServerContext(authority.issue())](Connection& connection) {
        connection.startTls(context);
        connection.readHead();
        connection.wait(300ms);
        connection.send(kOk);
        connection.waitForPeer();
      });
  const ScriptedServer tunnel([&](Connection& connection) {
    connection.readHead();
    connection.send("HTTP/1.1 200 Established\r\n\r\n");
    connection.tunnelTo(server.port());
  });
  proxy.proxyServer = proxyAt(tunnel.port());
  EXPECT_EQ(probeSecurely(server.port()), HTTP_SESSION_SUCCESS);
  EXPECT_GE(results.uiRtt, 300U);
}

TEST_F(HttpProbeTest, TheSystemsProxyIsTheEnvironments) {
  RequestLog log;
  const ScriptedServer server(answering(kOk, &log));
  proxy.determineProxy = true;
  const std::string address = "http://127.0.0.1:" + std::to_string(server.port());
  setenv("http_proxy", address.c_str(), 1);
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  ASSERT_EQ(log.all().size(), 1U);
  EXPECT_THAT(log.all()[0], StartsWith("GET http://192.0.2.1/ HTTP/1.1\r\n"));
  const RefusingPort closed("127.0.0.1");
  setenv("http_proxy", ("http://" + closed.Where().Text()).c_str(), 1);
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_ERROR_CONNECT);
  unsetenv("http_proxy");
}

TEST_F(HttpProbeTest, WithoutAProxyInTheEnvironmentTheConnectionIsDirect) {
  RequestLog log;
  const ScriptedServer server(answering(kOk, &log));
  proxy.determineProxy = true;
  EXPECT_EQ(probe(server.port()), HTTP_SESSION_SUCCESS);
  ASSERT_EQ(log.all().size(), 1U);
  EXPECT_THAT(log.all()[0], StartsWith("GET / HTTP/1.1\r\n"));
  const RefusingPort closed("127.0.0.1");
  EXPECT_EQ(probe(closed.Where().port), HTTP_SESSION_ERROR_CANNOT_CONNECT);
}

// ---- The system's settings ---------------------------------------------------------------------

/// Puts a variable into the environment for a time.
class Variable {
 public:
  Variable(const char* name, const std::string& value) : m_name(name) {
    setenv(name, value.c_str(), 1);
  }
  ~Variable() { unsetenv(m_name); }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  const char* const m_name;
};

/// A server that answers plain requests and hangs up on a tunnel and on TLS, and probes that find
/// their proxy in the system's settings.
class HttpProbeBySystemSettings : public HttpProbeTest {
 protected:
  HttpProbeBySystemSettings() { proxy.determineProxy = true; }

  using Entries = std::vector<std::string>;

  std::string serverAsProxy() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

  RequestLog log;
  const ScriptedServer server{[this](Connection& connection) {
    const std::string request = connection.readSome();
    log.add(request);
    if (request.starts_with("GET ")) {
      connection.send(kOk);
      connection.waitForPeer();
    }
  }};
};

TEST_F(HttpProbeBySystemSettings, TheProxyIsTheSystemsWhereTheEnvironmentNamesNone) {
  const ProxySettingsDouble settings([&](const std::string&) { return Entries{serverAsProxy()}; });
  EXPECT_EQ(probe(8080, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  EXPECT_THAT(ProxySettingsDouble::Asked(), ElementsAre("http://192.0.2.1:8080/"));
  EXPECT_THAT(log.all(), ElementsAre(StartsWith("GET http://192.0.2.1:8080/ HTTP/1.1\r\n")));
  EXPECT_EQ(probeSecurely(443, kPatience, "2001:db8::1"),
            HTTP_SESSION_ERROR_INVALID_SERVER_RESPONSE);
  EXPECT_THAT(ProxySettingsDouble::Asked(),
              ElementsAre("http://192.0.2.1:8080/", "https://[2001:db8::1]:443/"));
}

TEST_F(HttpProbeBySystemSettings, TheFirstEntryThatCanBeUsedIsTaken) {
  const ProxySettingsDouble settings([&](const std::string&) {
    return Entries{"socks5://127.0.0.1:1", "socks://127.0.0.1:1",
                   "https://127.0.0.1:1",  "http://a b:1",
                   "http://127.0.0.1:1/x", "",
                   serverAsProxy(),        "direct://"};
  });
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  EXPECT_THAT(log.all(), SizeIs(1));
}

TEST_F(HttpProbeBySystemSettings, CredentialsInAnEntryAreNotUsed) {
  const ProxySettingsDouble settings([&](const std::string&) {
    return Entries{"http://user:secret@127.0.0.1:" + std::to_string(server.port())};
  });
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  EXPECT_THAT(log.all(), ElementsAre(Not(HasSubstr("Authorization"))));
}

TEST_F(HttpProbeBySystemSettings, DirectIsADirectConnection) {
  const ProxySettingsDouble settings([](const std::string&) {
    return Entries{"direct://", "http://127.0.0.1:1"};
  });
  EXPECT_EQ(probe(server.port()), HTTP_SESSION_SUCCESS);
  EXPECT_THAT(log.all(), ElementsAre(StartsWith("GET / HTTP/1.1\r\n")));
}

TEST_F(HttpProbeBySystemSettings, WithoutAUsableEntryItIsAConnectErrorAndNothingIsSent) {
  const std::vector<ProxySettingsDouble::Script> scripts = {
      [](const std::string&) { return Entries{}; },
      [](const std::string&) { return Entries{"socks5://127.0.0.1:1"}; },
      [](const std::string&) {
        return Entries{"http://", "DIRECT", "http:///"};
      },
      [](const std::string&) -> Entries { throw ProxySettingsDouble::NoList(); },
      [](const std::string&) -> Entries { throw std::runtime_error("no module"); }};
  for (const ProxySettingsDouble::Script& script : scripts) {
    const ProxySettingsDouble settings(script);
    EXPECT_EQ(probe(server.port()), HTTP_SESSION_ERROR_CONNECT);
    EXPECT_EQ(results.uiLastError, CURLE_COULDNT_RESOLVE_PROXY);
  }
  EXPECT_EQ(server.accepted(), 0U);
}

TEST_F(HttpProbeBySystemSettings, SettingsThatDoNotAnswerAreATimeOut) {
  const auto closed = std::make_shared<std::mutex>();  // the thread left behind has its share
  const std::unique_lock<std::mutex> held(*closed);
  {
    const ProxySettingsDouble settings([closed](const std::string&) {
      const std::lock_guard<std::mutex> guard(*closed);
      return Entries{"direct://"};
    });
    EXPECT_EQ(probe(server.port(), 1), HTTP_SESSION_ERROR_TIMEOUT);
  }
  EXPECT_EQ(results.uiLastError, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(server.accepted(), 0U);
  EXPECT_GE(report().totalUs, 1000000);
}

TEST_F(HttpProbeBySystemSettings, TheTimeThatTheyTakeIsTakenFromTheProbes) {
  const ScriptedServer silent([](Connection& connection) { connection.waitForPeer(); });
  const ProxySettingsDouble settings([&](const std::string&) {
    std::this_thread::sleep_for(2s);
    return Entries{"http://127.0.0.1:" + std::to_string(silent.port())};
  });
  EXPECT_EQ(probe(80, 5, kElsewhere), HTTP_SESSION_ERROR_TIMEOUT);
  EXPECT_TRUE(eventually([&] { return silent.accepted() == 1; }));
  EXPECT_GE(report().connectUs, 2'000'000);
  // Three seconds of the transfer's own, and not the whole five that it would have alone.
  EXPECT_LT(report().totalUs - report().connectUs, 4'900'000);
}

TEST_F(HttpProbeBySystemSettings, TheEnvironmentGoesBeforeThem) {
  const ProxySettingsDouble settings(
      [](const std::string&) { return Entries{"http://127.0.0.1:1"}; });
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const Variable proxyVariable(name, serverAsProxy());
    EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS) << name;
  }
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const Variable proxyVariable(name, serverAsProxy());
    probeSecurely(443, kPatience, kElsewhere);
  }
  EXPECT_THAT(log.all(), SizeIs(7));
  EXPECT_THAT(ProxySettingsDouble::Asked(), IsEmpty());
}

TEST_F(HttpProbeBySystemSettings, AnEnvironmentThatNamesTheOtherSchemesProxyAloneMeansNone) {
  const ProxySettingsDouble settings(
      [](const std::string&) { return Entries{"http://127.0.0.1:1"}; });
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) {
    const Variable proxyVariable(name, "http://127.0.0.1:1");
    EXPECT_EQ(probe(server.port()), HTTP_SESSION_SUCCESS) << name;
  }
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
    const Variable proxyVariable(name, "http://127.0.0.1:1");
    EXPECT_EQ(probeSecurely(server.port()), HTTP_SESSION_ERROR_INVALID_SERVER_RESPONSE) << name;
  }
  EXPECT_EQ(server.accepted(), 5U);
  EXPECT_THAT(ProxySettingsDouble::Asked(), IsEmpty());
}

TEST_F(HttpProbeBySystemSettings, AVariableThatNamesAWayToAskHasThemAsked) {
  const ProxySettingsDouble settings([&](const std::string&) { return Entries{serverAsProxy()}; });
  for (const char* value : {"pac+http://127.0.0.1:1/proxy.pac", "pac+file:///x", "wpad:"}) {
    const Variable plain("http_proxy", value);
    EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
    const Variable secure("HTTPS_PROXY", value);
    probeSecurely(443, kPatience, kElsewhere);
  }
  EXPECT_THAT(ProxySettingsDouble::Asked(), SizeIs(6));
  EXPECT_THAT(log.all(), SizeIs(6));
}

TEST_F(HttpProbeBySystemSettings, ExceptionsInTheEnvironmentHoldForThem) {
  const ProxySettingsDouble settings(
      [](const std::string&) { return Entries{"http://127.0.0.1:1"}; });
  const Variable exceptions("no_proxy", "127.0.0.1");
  EXPECT_EQ(probe(server.port()), HTTP_SESSION_SUCCESS);
  EXPECT_THAT(log.all(), ElementsAre(StartsWith("GET / HTTP/1.1\r\n")));
}

// ---- Several ways to log in --------------------------------------------------------------------

/// A proxy that offers Negotiate and other ways besides, and knows "user:secret".
ScriptedServer::Script negotiatingProxy(RequestLog* log, const std::string& others) {
  return [log, others](Connection& connection) {
    for (std::string request = connection.readHead(); !request.empty();
         request = connection.readHead()) {
      log->add(request);
      const bool known =
          request.find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n") != std::string::npos;
      connection.send(known ? kOk
                            : "HTTP/1.1 407 No\r\nProxy-Authenticate: Negotiate\r\n" + others +
                                  "Content-Length: 0\r\n\r\n");
    }
  };
}

/// Probes as a user without a ticket.
class HttpProbeWithoutTicket : public HttpProbeTest {
 protected:
  HttpProbeWithoutTicket() {
    proxy.proxyUser = "user";
    proxy.proxyPswd = "secret";
  }

  RequestLog log;

 private:
  const Variable m_tickets{"KRB5CCNAME", "FILE:/nonexistent"};
};

TEST_F(HttpProbeWithoutTicket, APasswordIsTriedWhereTheProxyTakesOneToo) {
  const ScriptedServer server(
      negotiatingProxy(&log, "Proxy-Authenticate: Basic realm=\"Office\"\r\n"));
  proxy.proxyServer = proxyAt(server.port());
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  EXPECT_EQ(results.uiHttpStatusCode, 200U);
  EXPECT_EQ(results.tstrResponseHeaders, kOk);
}

TEST_F(HttpProbeWithoutTicket, AWrongPasswordEndsWithTheChallenge) {
  const ScriptedServer server(
      negotiatingProxy(&log, "Proxy-Authenticate: Basic realm=\"Office\"\r\n"));
  proxy.proxyServer = proxyAt(server.port());
  proxy.proxyPswd = "wrong";
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  EXPECT_EQ(results.uiHttpStatusCode, 407U);
  CHttpHeaderResponse response;
  response.set(results.tstrResponseHeaders);
  EXPECT_EQ(response.getProxyAuthRealm("Basic"), "Office");
  EXPECT_LE(log.all().size(), 4U);
}

TEST_F(HttpProbeWithoutTicket, WithoutAPasswordNoneIsTried) {
  const ScriptedServer server(
      negotiatingProxy(&log, "Proxy-Authenticate: Basic realm=\"Office\"\r\n"));
  proxy.proxyServer = proxyAt(server.port());
  proxy.proxyPswd.clear();
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  EXPECT_EQ(results.uiHttpStatusCode, 407U);
  EXPECT_THAT(log.all(), Each(Not(HasSubstr("Authorization"))));
}

TEST_F(HttpProbeWithoutTicket, AProxyThatTakesATicketAloneIsAskedTwice) {
  const ScriptedServer server(negotiatingProxy(&log, ""));
  proxy.proxyServer = proxyAt(server.port());
  EXPECT_EQ(probe(80, kPatience, kElsewhere), HTTP_SESSION_SUCCESS);
  EXPECT_EQ(results.uiHttpStatusCode, 407U);
  EXPECT_THAT(log.all(), SizeIs(2));
  EXPECT_THAT(log.all(), Each(Not(HasSubstr("Authorization"))));
}

}  // namespace
