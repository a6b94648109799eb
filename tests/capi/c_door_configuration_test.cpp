// What a library works with: headends, preferences and a proxy given by code, beside files and
// without.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "tests/capi/c_door_fixture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TemporaryDirectory.h"

namespace tests {
namespace {

using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;
using testing::UnorderedElementsAre;

std::string preference(const std::string& name, const std::string& value) {
  return "<preference name=\"" + name + "\" value=\"" + value + "\"/>";
}

std::string preferencesFile(const std::string& preferences) {
  return "<preferences version=\"1\">" + preferences + "</preferences>";
}

std::vector<std::string> namesOf(const Result& result) {
  std::vector<std::string> names;
  for (const Candidate& candidate : result.candidates) {
    names.push_back(candidate.name);
  }
  return names;
}

TEST(Headends, TakePartBesideThoseOfTheProfiles) {
  const Gateway gateway;
  const RefusingPort refuses("127.0.0.1");
  const TemporaryDirectory directory;
  directory.Write("europe.xml", "<profile version=\"1\"><preferences>" +
                                    preference("EnableAutomaticServerSelection", "true") +
                                    "</preferences><hosts><host name=\"Zürich\" address=\"" +
                                    gateway.Address() + "\"/></hosts></profile>");
  const std::string profiles = directory.Path();
  const std::string address = refuses.Where().Text();
  const ahs_headend headends[] = {{"Oslo", address.c_str()}, {nullptr, "http://127.0.0.1:1/x"}};
  const Library library({}, {}, [&](ahs_options& options) {
    options.profile_directory = profiles.c_str();
    options.headends = headends;
    options.headend_count = std::size(headends);
  });
  const Result result = selectOnce(library);
  EXPECT_THAT(namesOf(result), UnorderedElementsAre("Zürich", "Oslo", "http://127.0.0.1:1/x"));
  EXPECT_EQ(result.Of("Zürich").headend, gateway.Address());
  EXPECT_EQ(result.Of("Oslo").headend, address);
  EXPECT_EQ(result.Of("http://127.0.0.1:1/x").headend, "127.0.0.1:1");
  EXPECT_THAT(result.headends, ElementsAre(gateway.Address()));
}

TEST(PreferencesByCode, GoBeforeThoseOfFiles) {
  const Gateway gateway;
  const TemporaryDirectory directory;
  const std::string file =
      directory.Write("user.xml", preferencesFile(preference("SelectionPingsPerHeadend", "2")));
  const auto samples = [&](const Preferences& preferences, bool isByCode) {
    const Library library({gateway.Address()}, preferences, [&](ahs_options& options) {
      options.user_preferences_file = file.c_str();
      options.preference_count = isByCode ? options.preference_count : 0;
    });
    return selectOnce(library).Of(gateway.Address()).samples.size();
  };
  EXPECT_EQ(samples({}, false), 2U);
  EXPECT_EQ(samples({{"SelectionPingsPerHeadend", "4"}}, true), 4U);
}

TEST(Preferences, ThatAreNoneAreRefused) {
  constexpr ahs_preference wrong[] = {
      {"SelectionImprovment", "20"},      {"SelectionPingsPerHeadend", "many"},
      {"SelectionPingsPerHeadend", "0"},  {"SelectionPingsPerHeadend", "101"},
      {"SelectionPingsPerHeadend", ""},   {"SelectionPingsPerHeadend", nullptr},
      {"RoundTripTime", "sometimes"},     {"ProxySettings", "perhaps"},
      {"SelectionClearCache", "14 days"}, {"EnableAutomaticServerSelection", "true"},
  };
  for (const ahs_preference& preference : wrong) {
    ahs_options options = AHS_OPTIONS_INIT;
    options.preferences = &preference;
    options.preference_count = 1;
    ahs_library* library = nullptr;
    EXPECT_EQ(ahs_start(&options, &library), AHS_ERROR_BAD_PARAMETER) << preference.name;
    EXPECT_THAT(ahs_error_text(),
                AllOf(HasSubstr("preferences[0]"),
                      HasSubstr(preference.value == nullptr ? "value" : preference.name)));
    EXPECT_EQ(ahs_stop(library), AHS_SUCCESS);
  }
}

/// A proxy that asks everybody for a password.
class Proxy : public testing::Test {
 protected:
  Proxy()
      : m_preferences(m_directory.Write("global.xml",
                                        preferencesFile(preference("ProxySettings", "override") +
                                                        preference("ProxyHost", "127.0.0.1") +
                                                        preference("ProxyPort", Port())))) {}

  std::string Port() const { return std::to_string(m_proxy.port()); }

  /// A selection that begins with the test probe, which is all that a proxy sees.
  Result Select(const char* proxy, const char* globalPreferences,
                const Selection::Change& change = {}) {
    const Library library({m_gateway.Address()}, {}, [&](ahs_options& options) {
      options.proxy = proxy;
      options.global_preferences_file = globalPreferences;
    });
    return selectOnce(library, [&](ahs_request& request) {
      request.reason = AHS_REASON_CONNECTION;
      if (change) {
        change(request);
      }
    });
  }

  RequestLog m_requests;
  const ScriptedServer m_proxy{
      answering("HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"office\"\r\nContent-Length: 0\r\n\r\n",
                &m_requests)};
  Gateway m_gateway;
  const TemporaryDirectory m_directory;
  const std::string m_preferences;
};

TEST_F(Proxy, ThatAsksEndsTheSelectionWithItsRealm) {
  const Result result = Select(("127.0.0.1:" + Port()).c_str(), nullptr);
  EXPECT_EQ(result.status, AHS_ERROR_AUTH_PROXY_DETECTED);
  EXPECT_EQ(result.realm, "office");
  EXPECT_THAT(result.headends, IsEmpty());
  ASSERT_THAT(result.candidates, SizeIs(1));
  EXPECT_EQ(result.candidates[0].outcome, std::uint32_t{AHS_OUTCOME_NOT_PROBED});
  EXPECT_EQ(m_gateway.CountConnections(), 0U);
}

TEST_F(Proxy, ByCodeGoesBeforeThatOfThePreferences) {
  Gateway other;
  EXPECT_EQ(Select("", m_preferences.c_str()).status, AHS_ADDED_TO_CACHE) << "none";
  EXPECT_EQ(Select(other.Address().c_str(), m_preferences.c_str()).status, AHS_ADDED_TO_CACHE);
  EXPECT_THAT(m_requests.all(), IsEmpty());
  EXPECT_EQ(other.CountConnections(), 1U);
  EXPECT_EQ(Select(nullptr, m_preferences.c_str()).status, AHS_ERROR_AUTH_PROXY_DETECTED);
}

TEST_F(Proxy, IsGivenTheUserAndThePassword) {
  const Result result = Select(("127.0.0.1:" + Port()).c_str(), nullptr, [](ahs_request& request) {
    request.reason = AHS_REASON_PROXY_AUTHENTICATION;
    request.proxy_user = "anna";
    request.proxy_password = "swordfish";
  });
  EXPECT_EQ(result.status, AHS_ERROR_AUTH_PROXY_DETECTED) << "it takes no password";
  EXPECT_EQ(result.reason, std::uint32_t{AHS_REASON_PROXY_AUTHENTICATION});
  EXPECT_THAT(m_requests.all(),
              Contains(HasSubstr("Proxy-Authorization: Basic YW5uYTpzd29yZGZpc2g=\r\n")));
}

TEST_F(Proxy, IsReachedFromTheSourceAddressToo) {
  const Gateway proxy;
  Select(proxy.Address().c_str(), nullptr,
         [](ahs_request& request) { request.source_address = "127.0.0.4"; });
  EXPECT_THAT(proxy.Peers(), ElementsAre("127.0.0.4"));
}

TEST(AProxy, ThatIsNoneIsRefused) {
  for (const char* proxy : {"a proxy", ":8080", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:http",
                            "127.0.0.1:80:80", "::1", "anna@127.0.0.1"}) {
    ahs_options options = AHS_OPTIONS_INIT;
    options.proxy = proxy;
    ahs_library* library = nullptr;
    EXPECT_EQ(ahs_start(&options, &library), AHS_ERROR_BAD_PARAMETER) << proxy;
    EXPECT_THAT(ahs_error_text(), HasSubstr("proxy")) << proxy;
    ahs_stop(library);
  }
}

TEST(TheCache, IsKeptInItsDirectoryBetweenLibraries) {
  const Gateway gateway;
  const TemporaryDirectory directory;
  const std::string path = directory.File("cache");
  const auto inPath = [&](ahs_options& options) { options.cache_directory = path.c_str(); };
  EXPECT_EQ(selectOnce(Library({gateway.Address()}, {}, inPath)).status, AHS_ADDED_TO_CACHE);
  EXPECT_EQ(selectOnce(Library({gateway.Address()}, {}, inPath)).status, AHS_SUCCESS);
}

TEST(TheCache, IsGoneWithTheLastOfThoseThatShareTheLibrary) {
  const Gateway gateway;
  Library first({gateway.Address()});
  Library second({gateway.Address()});
  EXPECT_EQ(selectOnce(first).status, AHS_ADDED_TO_CACHE);
  first.Stop();
  EXPECT_EQ(selectOnce(second).status, AHS_SUCCESS);
  second.Stop();
  EXPECT_EQ(selectOnce(Library({gateway.Address()})).status, AHS_ADDED_TO_CACHE);
}

}  // namespace
}  // namespace tests
