// Orderings of lookups, refreshes, failures and resets that no real server can be made to produce
// on demand: the stub resolver is answered by hand and the clock moves only when told.
#include <gtest/gtest.h>

#include "dns/caching_resolver.h"
#include "dns_test_support.h"
#include "runtime/cancellation_token.h"
#include "runtime/race.h"

namespace tessark {
namespace {

using namespace std::chrono_literals;
using testing::ips;
using testing::ManualClock;
using testing::ScriptedUpstream;

// Two different answers, so that the value alone tells a test which lookup it came from.
const AddressList kFirst = ips({"10.0.0.1"});
const AddressList kSecond = ips({"10.0.0.2"});

// A resolver from make() takes its clock and its upstream from the fixture. The clock is never put
// back within a test; the resolver only compares ages, so a test may build a second resolver at a
// later time.
class ResolutionPolicyTest : public ::testing::Test {
 protected:
  std::shared_ptr<CachingResolver> make(DnsConfig config = {}) {
    DnsResolverSettings s;
    // Captures the fixture, not the pointer: each call returns whatever upstream holds at that
    // moment, so a test that replaces upstream before make() gets a resolver with its own script
    // and lookup count. reset() calls this again, which builds makes visible.
    s.build_upstream = [this](const DnsConfig&) -> Result<std::shared_ptr<Upstream>> {
      ++builds;
      return upstream;
    };
    s.now = clock.fn();
    auto r = CachingResolver::create(config, std::move(s));
    EXPECT_TRUE(r);
    return *r;
  }
  Result<AddressList> resolve(const std::shared_ptr<CachingResolver>& r, const std::string& host) {
    return testing::resolve_now(rt, r, host);
  }
  std::future<Result<AddressList>> start(const std::shared_ptr<CachingResolver>& r, const std::string& host) {
    return testing::start_resolve(rt, r, host);
  }

  ManualClock clock;  // outlives the runtime: tasks still on it read the clock
  Runtime rt{4};
  std::shared_ptr<ScriptedUpstream> upstream = std::make_shared<ScriptedUpstream>();
  int builds = 0;
};

// Both windows are in seconds. An entry is fresh below the first, stale from there up to the sum
// of both, and too old from the sum on: windows(10, 20) serves age 9 as fresh and 10 to 29 as
// stale, and looks up again at 30.
DnsConfig windows(uint32_t fresh, uint32_t stale) {
  DnsConfig c;
  c.cache_ttl_secs = fresh;
  c.stale_ttl_secs = stale;
  return c;
}

TEST_F(ResolutionPolicyTest, AgeDecidesBetweenFreshStaleAndTooOld) {
  upstream->set_automatic(kFirst);
  auto r = make(windows(10, 20));
  ASSERT_TRUE(resolve(r, "h"));
  ASSERT_EQ(upstream->lookups(), 1);

  clock.advance(10s - 1ns);  // still fresh
  ASSERT_TRUE(resolve(r, "h"));
  EXPECT_EQ(upstream->lookups(), 1);

  upstream->set_automatic(kSecond);
  clock.advance(1ns);  // exactly fresh_ttl: stale, served, refreshed behind the answer
  // The upstream would already answer kSecond; getting kFirst shows that a stale hit returns the
  // stored entry without waiting for its refresh.
  EXPECT_EQ(resolve(r, "h").value_or(AddressList{}), kFirst);
  // The refresh ends on a runtime thread. Without this wait the next two checks would race with
  // it.
  ASSERT_TRUE(testing::eventually([&] { return !r->is_refreshing("h"); }));
  EXPECT_EQ(upstream->lookups(), 2);
  EXPECT_EQ(resolve(r, "h").value_or(AddressList{}), kSecond);  // the refresh's answer, fresh again

  // The refreshed entry was stored with the clock at 10 s, and the clock has stood still since, so
  // its age is now exactly 10 + 20.
  clock.advance(30s);  // exactly fresh + stale after the refresh: looked up as on a miss
  upstream->set_automatic(kFirst);
  EXPECT_EQ(resolve(r, "h").value_or(AddressList{}), kFirst);
  EXPECT_EQ(upstream->lookups(), 3);
}

TEST_F(ResolutionPolicyTest, OneRefreshPerHostAtATime) {
  upstream->set_automatic(kFirst);
  // With a fresh window of 0 an entry is stale at age 0, so every later resolve is a stale hit
  // without moving the clock.
  auto r = make(windows(0, 100));
  ASSERT_TRUE(resolve(r, "h"));
  // Turns automatic answers off: from here on a lookup stays pending until answer() is called.
  upstream->set_automatic(std::nullopt);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(resolve(r, "h").value_or(AddressList{}), kFirst);
  ASSERT_TRUE(upstream->wait_pending(1));
  EXPECT_EQ(upstream->lookups(), 2);  // one refresh for five stale hits
  ASSERT_TRUE(upstream->answer(std::unexpected(std::string("server failure"))));
  ASSERT_TRUE(testing::eventually([&] { return !r->is_refreshing("h"); }));
  // A failed refresh is silent: the stale answer stays, and the next stale hit tries again.
  EXPECT_EQ(resolve(r, "h").value_or(AddressList{}), kFirst);
  ASSERT_TRUE(upstream->wait_pending(1));
  EXPECT_EQ(upstream->lookups(), 3);
  ASSERT_TRUE(upstream->answer(kSecond));
  ASSERT_TRUE(testing::eventually([&] { return !r->is_refreshing("h"); }));
}

TEST_F(ResolutionPolicyTest, ConcurrentLookupsShareOneOutcomeAndFailuresAreNotCached) {
  auto r = make();
  std::vector<std::future<Result<AddressList>>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(start(r, "h"));
  // All eight must have joined before the answer. The failure is not kept, so a caller arriving
  // after it would start a second lookup and the count below would be 2.
  ASSERT_TRUE(testing::eventually([&] { return r->callers_waiting("h") == 8; }));
  ASSERT_TRUE(upstream->answer(std::unexpected(std::string("Timeout while contacting DNS servers"))));
  for (auto& f : waiting) {
    auto got = f.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "DNS resolution failed for h: Timeout while contacting DNS servers");
  }
  EXPECT_EQ(upstream->lookups(), 1);
  upstream->set_automatic(kFirst);
  EXPECT_EQ(resolve(r, "h").value_or(AddressList{}), kFirst);
  EXPECT_EQ(upstream->lookups(), 2);
}

TEST_F(ResolutionPolicyTest, FailedLookupFallsBackToWhatARefreshStoredMeanwhile) {
  for (bool stale_on_error : {true, false}) {
    SCOPED_TRACE(stale_on_error);
    // A new upstream for each pass starts the lookups and the pending queue from nothing.
    upstream = std::make_shared<ScriptedUpstream>();
    upstream->set_automatic(kFirst);
    DnsConfig config = windows(10, 10);
    config.stale_on_error = stale_on_error;
    auto r = make(config);
    ASSERT_TRUE(resolve(r, "h"));
    upstream->set_automatic(std::nullopt);
    // With windows of 10 and 10 the entry is stale at 15 s and too old at 25 s. The refresh
    // started at 15 s is still pending by then, and a miss does not join it, so two lookups wait
    // side by side.
    clock.advance(15s);
    ASSERT_TRUE(resolve(r, "h"));  // stale: starts a refresh, held back
    ASSERT_TRUE(upstream->wait_pending(1));
    clock.advance(10s);  // the entry expires: a miss lookup starts beside the refresh
    auto miss = start(r, "h");
    ASSERT_TRUE(upstream->wait_pending(2));
    ASSERT_TRUE(upstream->answer(kSecond));  // the refresh stores its answer
    ASSERT_TRUE(testing::eventually([&] { return !r->is_refreshing("h"); }));
    // Pending lookups are answered oldest first. The refresh took the first answer, so this
    // failure reaches the miss.
    ASSERT_TRUE(upstream->answer(std::unexpected(std::string("Domain name not found"))));
    auto got = miss.get();
    // The fallback reads the cache when the lookup fails, not when it starts, hence kSecond. With
    // the option off the caller gets the error although a fresh entry is stored.
    if (stale_on_error) {
      EXPECT_EQ(got.value_or(AddressList{}), kSecond);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().reason(), "Domain name not found");
    }
  }
}

TEST_F(ResolutionPolicyTest, StaleOnErrorWithNothingStoredFailsAsWithout) {
  upstream->set_automatic(std::unexpected(std::string("Domain name not found")));
  auto r = make();  // stale_on_error is on by default
  auto got = resolve(r, "h");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "DNS resolution failed for h: Domain name not found");
}

TEST_F(ResolutionPolicyTest, ResetDuringALookupKeepsTheAnswerOutOfTheCache) {
  auto r = make();
  auto miss = start(r, "h");
  // The lookup must be under way before the reset; one that started after it would be cached as
  // usual.
  ASSERT_TRUE(upstream->wait_pending(1));
  r->reset();
  EXPECT_EQ(upstream->clears, 1);
  // One build by create() and one by reset(). Both return the same object, so the lookup begun
  // before the reset can still be answered through it.
  EXPECT_EQ(builds, 2);
  ASSERT_TRUE(upstream->answer(kFirst));
  EXPECT_EQ(miss.get().value_or(AddressList{}), kFirst);  // the caller still gets it
  upstream->set_automatic(kSecond);
  EXPECT_EQ(resolve(r, "h").value_or(AddressList{}), kSecond);
  EXPECT_EQ(upstream->lookups(), 2);
}

TEST_F(ResolutionPolicyTest, ResetDuringARefreshDiscardsItsAnswer) {
  upstream->set_automatic(kFirst);
  auto r = make(windows(0, 100));
  ASSERT_TRUE(resolve(r, "h"));
  upstream->set_automatic(std::nullopt);
  ASSERT_TRUE(resolve(r, "h"));
  ASSERT_TRUE(upstream->wait_pending(1));
  r->reset();
  // The reset forgets the refresh at once, while its lookup is still pending.
  EXPECT_FALSE(r->is_refreshing("h"));
  ASSERT_TRUE(upstream->answer(kSecond));
  upstream->set_automatic(kFirst);
  // Neither the old entry nor the refresh's answer survives: the name is looked up again.
  EXPECT_EQ(resolve(r, "h").value_or(AddressList{}), kFirst);
  // The first lookup, the discarded refresh and the new one. Had the refresh's kSecond been
  // stored, the resolve above would have returned it as a stale hit.
  EXPECT_EQ(upstream->lookups(), 3);
}

TEST_F(ResolutionPolicyTest, FailedRebuildKeepsTheOldUpstream) {
  upstream->set_automatic(kFirst);
  auto r = make();
  ASSERT_TRUE(resolve(r, "h"));
  // A resolver whose rebuild fails from now on.
  DnsResolverSettings s;
  int attempts = 0;
  auto own = upstream;
  s.build_upstream = [&attempts, own](const DnsConfig&) -> Result<std::shared_ptr<Upstream>> {
    // The build made by create() succeeds; the one made by reset() fails.
    if (attempts++ == 0) return own;
    return fail(TessarkError::dns_error("system", "read system DNS config: gone"));
  };
  auto flaky = *CachingResolver::create(DnsConfig{}, std::move(s));
  flaky->reset();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(resolve(flaky, "h").value_or(AddressList{}), kFirst);
}

TEST_F(ResolutionPolicyTest, ZeroCapacityOrZeroWindowsStoreNothingButStillShareLookups) {
  // Two ways to keep nothing: no room for an entry, or windows in which age 0 is already too old,
  // since 0 reaches 0 + 0.
  for (DnsConfig config : {[] { DnsConfig c; c.cache_size = 0; return c; }(), windows(0, 0)}) {
    upstream = std::make_shared<ScriptedUpstream>();
    auto r = make(config);
    auto a = start(r, "h");
    auto b = start(r, "h");
    // Sharing rests on callers that wait at the same time, not on the cache, so both must have
    // joined before the answer.
    ASSERT_TRUE(testing::eventually([&] { return r->callers_waiting("h") == 2; }));
    ASSERT_TRUE(upstream->answer(kFirst));
    EXPECT_EQ(a.get().value_or(AddressList{}), kFirst);
    EXPECT_EQ(b.get().value_or(AddressList{}), kFirst);
    upstream->set_automatic(kSecond);
    EXPECT_EQ(resolve(r, "h").value_or(AddressList{}), kSecond);
    EXPECT_EQ(upstream->lookups(), 2);
  }
}

TEST_F(ResolutionPolicyTest, AbandonedCallerDoesNotStopTheSharedLookup) {
  auto r = make();
  CancellationToken token, never;
  auto promise = std::make_shared<std::promise<bool>>();
  auto abandoned = promise->get_future();
  rt.spawn([r, token, never, promise]() -> asio::awaitable<void> {
    // The second token is never cancelled, so only the resolve or the first token can end the
    // race.
    auto outcome = co_await race_with_tokens(r->resolve("h"), token, never);
    promise->set_value(outcome.cancelled());
  });
  // Makes the caller that will be cancelled the one that started the lookup; the other only joins
  // it.
  ASSERT_TRUE(upstream->wait_pending(1));
  auto other = start(r, "h");
  ASSERT_TRUE(testing::eventually([&] { return r->callers_waiting("h") == 2; }));
  token.cancel();
  // Waits until the first caller has really left. Answering earlier could let the resolve win the
  // race.
  EXPECT_TRUE(abandoned.get());
  ASSERT_TRUE(upstream->answer(kFirst));
  EXPECT_EQ(other.get().value_or(AddressList{}), kFirst);
  EXPECT_EQ(upstream->lookups(), 1);
}

}  // namespace
}  // namespace tessark
