// What a client receives: the result with every headend, the progress of each probe, the count of
// lost log messages. And what it passes: headends, preferences and a proxy in code, beside files
// and without.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

/// Farther than a busy machine can make the nearest headend.
constexpr std::chrono::milliseconds Far{1000};

/// The candidate of a name; an empty one if there is none.
ahs::Candidate candidateOf(const ahs::Result& result, const std::string& name) {
  const auto found = std::ranges::find(result.candidates, name, &ahs::Candidate::name);
  return found == result.candidates.end() ? ahs::Candidate() : *found;
}

testing::Matcher<ahs::Candidate> without(ahs::Outcome outcome) {
  return AllOf(Field(&ahs::Candidate::outcome, outcome),
               Field(&ahs::Candidate::metric, std::nullopt),
               Field(&ahs::Candidate::samples, IsEmpty()));
}

TEST(Result, HasTheHeadendsThatAnsweredBestFirstAndThenTheOthers) {
  const Gateway near(Gateway::All);
  const Gateway far(Gateway::Settings{.delay = Far});
  const Gateway notHttp(Gateway::Settings{.delay = 2 * Far, .answer = "SSH-2.0-hello\r\n"});
  const RefusingPort refuses("127.0.0.1");
  const SilentListener silent("127.0.0.1");
  // The label is too long for a name server to be asked.
  const std::string unknown = std::string(64, 'x') + ".example";
  ahs::Library library(
      optionsFor({silent.Where().Text(),
                  notHttp.Address(),
                  refuses.Where().Text(),
                  far.Address(),
                  {"Near", near.Address()},
                  unknown},
                 {{"RoundTripTime", "response"}, {"SelectionPingTimeout", "4000"}}));
  const ahs::Result result = library.select(Reconnection);

  EXPECT_EQ(result.status, ahs::AddedToCache);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.reason, ahs::Reason::Reconnection);
  EXPECT_THAT(result.headends, ElementsAre(near.Address(), far.Address(), notHttp.Address()));
  ASSERT_THAT(result.candidates, SizeIs(6));
  for (std::size_t i = 0; i < result.headends.size(); ++i) {
    const ahs::Candidate& candidate = result.candidates[i];
    EXPECT_EQ(candidate.name, i == 0 ? "Near" : result.headends[i]);
    EXPECT_EQ(candidate.headend, result.headends[i]);
    EXPECT_EQ(candidate.address, "127.0.0.1");
    EXPECT_THAT(candidate.samples, ElementsAre(candidate.metric));
    EXPECT_EQ(candidate.outcome, i == 2 ? ahs::Outcome::NotHttp : ahs::Outcome::Answered);
  }
  EXPECT_GE(result.candidates[1].metric, Far);
  EXPECT_THAT(candidateOf(result, refuses.Where().Text()), without(ahs::Outcome::CannotConnect));
  EXPECT_THAT(candidateOf(result, silent.Where().Text()), without(ahs::Outcome::TimedOut));
  EXPECT_THAT(candidateOf(result, unknown), without(ahs::Outcome::NameNotResolved));
  EXPECT_FALSE(result.fromCache);
  EXPECT_EQ(result.cacheAge, std::nullopt);
  EXPECT_GE(result.elapsed, Far);
  EXPECT_EQ(result.proxyRealm, "");
}

TEST(Result, OfASecondSelectionComesFromTheCache) {
  const Gateway gateway(Gateway::All);
  const RefusingPort refuses("127.0.0.1");
  ahs::Library library(optionsFor({gateway.Address(), refuses.Where().Text()}));
  const ahs::Result first = library.select(Reconnection);
  const ahs::Result second = library.select(Reconnection);

  EXPECT_EQ(second.status, ahs::Success);
  EXPECT_TRUE(second.fromCache);
  ASSERT_TRUE(second.cacheAge);
  EXPECT_LE(*second.cacheAge, Limit);
  EXPECT_EQ(second.headends, first.headends);
  const ahs::Candidate remembered = candidateOf(second, gateway.Address());
  EXPECT_EQ(remembered.outcome, ahs::Outcome::FromCache);
  EXPECT_EQ(remembered.metric, candidateOf(first, gateway.Address()).metric);
  EXPECT_EQ(remembered.address, "") << "it was not measured now";
  EXPECT_THAT(remembered.samples, IsEmpty());
  EXPECT_THAT(candidateOf(second, refuses.Where().Text()), without(ahs::Outcome::NotInCache));
}

TEST(Result, OfASelectionThatIsToMeasureNowOrLeavesAnotherWayIsMeasuredAndKept) {
  const Gateway gateway(Gateway::All);
  ahs::Library library(optionsFor({gateway.Address()}));
  ahs::Request now = Reconnection;
  now.measureNow = true;
  ahs::Request otherWay = Reconnection;
  otherWay.sourceAddress = "127.0.0.9";
  EXPECT_EQ(library.select(Reconnection).status, ahs::AddedToCache);
  EXPECT_EQ(library.select(now).status, ahs::AddedToCache);
  EXPECT_EQ(library.select(Reconnection).status, ahs::Success);
  EXPECT_EQ(library.select(otherWay).status, ahs::AddedToCache);
  EXPECT_EQ(library.select(otherWay).status, ahs::Success) << "the same way again";
}

TEST(Result, AtTheTimeLimitHasWhatWasFoundOutUntilThen) {
  Gateway silent;
  Gateway unfinished(1);
  const Gateway done(Gateway::All);
  Client client;
  ahs::Library library(
      optionsFor({silent.Address(), unfinished.Address(), done.Address()},
                 {{"SelectionReconnectTimeout", "3000"}, {"SelectionPingsPerHeadend", "2"}}));
  const ahs::Selection selection = client.Select(library);
  const ahs::Result result = selection.wait();
  silent.Release();
  unfinished.Release();

  EXPECT_EQ(result.status, ahs::AddedToCache);
  EXPECT_THAT(result.headends, ElementsAre(done.Address()));
  EXPECT_EQ(library.select(Reconnection).status, ahs::Success) << "what was measured is remembered";
  EXPECT_THAT(candidateOf(result, silent.Address()), without(ahs::Outcome::NoAnswerInTime));
  const ahs::Candidate half = candidateOf(result, unfinished.Address());
  EXPECT_EQ(half.outcome, ahs::Outcome::NotFinishedInTime);
  EXPECT_EQ(half.metric, std::nullopt);
  EXPECT_THAT(half.samples, SizeIs(1));
  stop(library);
  EXPECT_EQ(client.Status(), ahs::AddedToCache);
}

TEST(Result, OfASelectionThatMeasuredNothingIsAFailureWithTheHeadendUsedLast) {
  const RefusingPort refuses("127.0.0.1");
  ahs::Library library(optionsFor({{"Home", refuses.Where().Text()}}));
  // A first connection sends its test probe to the first headend, and keeps the connection.
  const std::pair<ahs::Request, std::size_t> rows[] = {
      {{}, 1}, {Reconnection, 0}, {{.lastHeadend = "home"}, 1}};
  for (const auto& [request, headends] : rows) {
    const ahs::Result result = library.select(request);
    EXPECT_EQ(result.status, ahs::SelectionFailure);
    EXPECT_EQ(result.error, ahs::SelectionFailure.text());
    EXPECT_EQ(result.headends, std::vector<std::string>(headends, refuses.Where().Text()));
    EXPECT_THAT(result.candidates, ElementsAre(without(ahs::Outcome::CannotConnect)));
  }
}

TEST(Progress, CountsTheProbesOfAllHeadendsOfEachSelectionAlone) {
  const Gateway gateways[3] = {Gateway(Gateway::Settings{.delay = std::chrono::milliseconds(5)}),
                               Gateway(Gateway::All), Gateway(Gateway::All)};
  const RefusingPort refuses("127.0.0.1");
  Client clients[2];
  ahs::Library library(
      optionsFor({{"Here", gateways[0].Address()},
                  gateways[1].Address(),
                  gateways[2].Address(),
                  refuses.Where().Text()},
                 {{"SelectionPingsPerHeadend", "2"}, {"RoundTripTime", "response"}}));
  const ahs::Selection selections[] = {clients[0].Select(library), clients[1].Select(library)};
  for (const ahs::Selection& selection : selections) {
    EXPECT_EQ(selection.wait().status, ahs::AddedToCache);
  }
  stop(library);

  for (const Client& client : clients) {
    const std::vector<ahs::Probe> probes = client.Probes();
    ASSERT_THAT(probes, SizeIs(16));
    ahs::Probe before;
    for (const ahs::Probe& probe : probes) {
      EXPECT_EQ(probe.probesStarted, before.probesStarted + (probe.ended ? 0 : 1));
      EXPECT_EQ(probe.probesEnded, before.probesEnded + (probe.ended ? 1 : 0));
      EXPECT_GE(probe.headendsAnswered, before.headendsAnswered);
      EXPECT_EQ(probe.headendCount, 4U);
      before = probe;
      if (probe.ended && probe.name == refuses.Where().Text()) {
        EXPECT_EQ(probe.outcome, ahs::Outcome::CannotConnect);
        EXPECT_EQ(probe.address, "");
        EXPECT_EQ(probe.roundTrip, ahs::Milliseconds(0));
      }
      if (probe.ended && probe.name == "Here") {
        EXPECT_EQ(probe.outcome, ahs::Outcome::Answered);
        EXPECT_EQ(probe.headend, gateways[0].Address());
        EXPECT_EQ(probe.address, "127.0.0.1");
        EXPECT_GE(probe.roundTrip, ahs::Milliseconds(5));
      }
    }
    EXPECT_EQ(before.probesEnded, 8U);
    EXPECT_EQ(before.headendsAnswered, 3U);
  }
}

// Long names that need no name server (RFC 6761), for a long report of each selection.
TEST(Decision, IsToldOnceBeforeTheEndWhichItMayBringAbout) {
  for (const bool cancels : {false, true}) {
    const Gateway near(Gateway::All);
    Gateway far(Gateway::Settings{.answers = 1, .delay = Far});
    ahs::Library library(
        optionsFor({far.Address(), {"Near", near.Address()}},
                   {{"SelectionPingsPerHeadend", "2"}, {"RoundTripTime", "response"}}));
    std::vector<ahs::Decision> told;
    ahs::Request request = Reconnection;
    request.lastHeadend = "Near";
    request.onDecision = [&](const ahs::Decision& decision) {
      told.push_back(decision);
      cancels ? decision.cancel() : far.Release();
    };
    const ahs::Result result = library.select(request);
    stop(library);
    EXPECT_EQ(result.status, cancels ? ahs::Cancelled : ahs::AddedToCache);
    ASSERT_THAT(told, SizeIs(1));
    EXPECT_EQ(told[0].name, "Near");
    EXPECT_EQ(told[0].headend, near.Address());
    EXPECT_GE(told[0].after, Far);
    EXPECT_LE(told[0].after, result.elapsed);
    EXPECT_LT(told[0].metric, Far);
  }
}

TEST(Log, CountsWhatIsLostWhileNobodyListens) {
  constexpr std::size_t More = std::size_t{5} * 1024 * 1024;
  constexpr int Headends = 100;
  const Gateway gateway(Gateway::All);
  const std::string port = gateway.Address().substr(gateway.Address().find(':'));
  const std::string end = "." + std::string(60, 'x') + "." + std::string(60, 'y') + "." +
                          std::string(60, 'z') + ".localhost" + port;
  std::uint64_t lost = 0;
  std::uint64_t lostLast = 0;
  std::size_t told = 0;
  ahs::Options options = optionsFor({});
  for (int i = 0; i < Headends; ++i) {
    options.headends.emplace_back(std::to_string(i) + end);
  }
  options.ownLoop = true;
  options.onLog = [&](const ahs::LogMessage& message) {
    lost += lostLast = message.lost;
    told += message.text.size();
  };
  ahs::Library library(options);
  ASSERT_THAT(library.select(Reconnection).headends, SizeIs(Headends));
  for (std::size_t written = 0; written < More; written += Headends * end.size()) {
    // On a busy machine it may measure anew.
    ASSERT_TRUE(library.select(Reconnection).status);
  }
  library.dispatch();
  EXPECT_TRUE(library.select(Reconnection).status);
  library.dispatch();
  EXPECT_GT(lost, 0U);
  EXPECT_GT(told, More / 2) << "most of it was kept";
  EXPECT_EQ(lostLast, 0U);
}

std::string preference(const std::string& name, const std::string& value) {
  return "<preference name=\"" + name + "\" value=\"" + value + "\"/>";
}

std::string preferencesFile(const std::string& preferences) {
  return "<preferences version=\"1\">" + preferences + "</preferences>";
}

TEST(Headends, TakePartBesideThoseOfTheProfiles) {
  const Gateway gateway(Gateway::All);
  const RefusingPort refuses("127.0.0.1");
  const TemporaryDirectory directory;
  directory.Write("europe.xml", "<profile version=\"1\"><preferences>" +
                                    preference("EnableAutomaticServerSelection", "true") +
                                    "</preferences><hosts><host name=\"Zürich\" address=\"" +
                                    gateway.Address() + "\"/></hosts></profile>");
  ahs::Options options = optionsFor({{"Oslo", refuses.Where().Text()}, {"http://127.0.0.1:1/x"}});
  options.profileDirectory = directory.Path();
  const ahs::Result result = ahs::Library(options).select(Reconnection);
  EXPECT_THAT(result.candidates, SizeIs(3));
  EXPECT_EQ(candidateOf(result, "Zürich").headend, gateway.Address());
  EXPECT_EQ(candidateOf(result, "Oslo").headend, refuses.Where().Text());
  EXPECT_EQ(candidateOf(result, "http://127.0.0.1:1/x").headend, "127.0.0.1:1");
  EXPECT_THAT(result.headends, ElementsAre(gateway.Address()));
}

/// A proxy that asks everybody for a password.
class Proxy : public testing::Test {
 protected:
  /// A selection that begins with the test probe, the only probe that meets the proxy.
  ahs::Result Select(const std::optional<std::string>& proxy, const ahs::Request& request = {}) {
    ahs::Options options = optionsFor({m_gateway.Address()});
    options.proxy = proxy;
    options.globalPreferencesFile = m_directory.Write(
        "global.xml", preferencesFile(preference("ProxySettings", "override") +
                                      preference("ProxyHost", "127.0.0.1") +
                                      preference("ProxyPort", std::to_string(m_proxy.port()))));
    return ahs::Library(options).select(request);
  }

  RequestLog m_requests;
  const ScriptedServer m_proxy{
      answering("HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"office\"\r\nContent-Length: 0\r\n\r\n",
                &m_requests)};
  const std::string m_address = "127.0.0.1:" + std::to_string(m_proxy.port());
  Gateway m_gateway{Gateway::All};
  const TemporaryDirectory m_directory;
};

TEST_F(Proxy, ThatAsksEndsTheSelectionWithItsRealm) {
  const ahs::Result result = Select(m_address);
  EXPECT_EQ(result.status, ahs::AuthProxyDetected);
  EXPECT_EQ(result.proxyRealm, "office");
  EXPECT_THAT(result.headends, IsEmpty());
  EXPECT_THAT(result.candidates, ElementsAre(without(ahs::Outcome::NotProbed)));
  EXPECT_EQ(m_gateway.CountConnections(), 0U);
}

TEST_F(Proxy, ByCodeGoesBeforeThatOfThePreferencesAndIsReachedFromTheSourceAddress) {
  const Gateway other(Gateway::All);
  EXPECT_EQ(Select("").status, ahs::AddedToCache) << "none";
  EXPECT_EQ(Select(other.Address(), {.sourceAddress = "127.0.0.4"}).status, ahs::AddedToCache);
  EXPECT_THAT(m_requests.all(), IsEmpty());
  EXPECT_THAT(other.Peers(), ElementsAre("127.0.0.4"));
  EXPECT_EQ(Select(std::nullopt).status, ahs::AuthProxyDetected);
}

TEST_F(Proxy, IsGivenTheUserAndThePassword) {
  const ahs::Result result = Select(m_address, {.reason = ahs::Reason::ProxyAuthentication,
                                                .proxyUser = "anna",
                                                .proxyPassword = "swordfish"});
  EXPECT_EQ(result.status, ahs::AuthProxyDetected) << "it takes no password";
  EXPECT_EQ(result.reason, ahs::Reason::ProxyAuthentication);
  EXPECT_THAT(m_requests.all(),
              Contains(HasSubstr("Proxy-Authorization: Basic YW5uYTpzd29yZGZpc2g=\r\n")));
}

}  // namespace
}  // namespace tests
