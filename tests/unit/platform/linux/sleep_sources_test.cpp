#include "platform/linux/sleep_sources.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace velora {
namespace {

const std::map<std::string, std::string> kAllLoaded = {
    {"sleep.target", "loaded"}, {"suspend.target", "loaded"}, {"hibernate.target", "loaded"}, {"hybrid-sleep.target", "loaded"}};

TEST(ParseUnitLoadStates, EveryUnitAskedForNeedsABlock) {
  const std::string full =
      "Id=sleep.target\nLoadState=loaded\n\nId=suspend.target\nLoadState=masked\n\n"
      "LoadState=loaded\nId=hibernate.target\n\nId=hybrid-sleep.target\nLoadState=not-found\n";
  auto states = parseUnitLoadStates(full, kAllSleepTargets);
  ASSERT_TRUE(states);
  EXPECT_EQ(*states, (std::map<std::string, std::string>{{"sleep.target", "loaded"},
                                                         {"suspend.target", "masked"},
                                                         {"hibernate.target", "loaded"},
                                                         {"hybrid-sleep.target", "not-found"}}));
  const char* broken[] = {
      "",
      "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
      "Failed to connect to bus: Host is down\n",
      "Id=sleep.target\nLoadState=loaded\n\nId=suspend.target\nLoadState=loaded\n\nId=hibernate.target\nLoadState=loaded\n",
      "Id=sleep.target\nLoadState=loaded\nId=suspend.target\nLoadState=loaded\nId=hibernate.target\nLoadState=loaded\n"
      "Id=hybrid-sleep.target\nLoadState=loaded\n",  // one block, the last Id wins
      "Id=sleep.target\nLoadState=\n\nId=suspend.target\nLoadState=loaded\n\nId=hibernate.target\nLoadState=loaded\n\n"
      "Id=hybrid-sleep.target\nLoadState=loaded\n",
  };
  for (const char* out : broken) EXPECT_FALSE(parseUnitLoadStates(out, kAllSleepTargets)) << out;
}

TEST(ParseTimeSpan, SystemdsUnitsInWholeSecondsRoundedUp) {
  struct Case {
    const char* text;
    std::optional<uint64_t> seconds;  // none: does not parse
    bool infinite = false;
  };
  const Case cases[] = {
      {"30min", 1800},  {"1h 30min", 5400},  {"1h30min", 5400}, {"90", 90},        {" 20 s ", 20},
      {"2.5s", 3},      {"1.5h", 5400},      {"500ms", 1},      {"0", 0},          {"1d", 86400},
      {"2w", 1209600},  {"1M", 2629800},     {"1m", 60},        {"3 minutes", 180}, {"infinity", 0, true},
      {"", std::nullopt}, {"abc", std::nullopt}, {"10 parsecs", std::nullopt}, {"-5s", std::nullopt},
      {"1.s", 1},       {".5s", 1},          {"s", std::nullopt}, {"5 5", 10},
  };
  for (const auto& c : cases) {
    const auto got = parseTimeSpan(c.text);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->infinite, c.infinite) << c.text;
    EXPECT_EQ(got->seconds, *c.seconds) << c.text;
  }
}

TEST(ApplyLogindConf, TheLoginSectionInOrderAsLogindReadsIt) {
  struct Case {
    const char* text;
    const char* action;
    uint64_t seconds;
  };
  const Case cases[] = {
      {"", "ignore", 1800},
      {"[Login]\n#IdleAction=suspend\n;IdleActionSec=1min\n", "ignore", 1800},
      {"[Login]\nIdleAction=suspend\nIdleActionSec=20min\n", "suspend", 1200},
      {"[Login]\n  IdleAction = hibernate  \n", "hibernate", 1800},
      {"[Other]\nIdleAction=suspend\n[Login]\nIdleActionSec=5min\n", "ignore", 300},
      {"[Login]\nIdleAction=suspend\nIdleAction=\n", "ignore", 1800},
      {"[Login]\nIdleAction=suspend\nIdleAction=doze\nIdleActionSec=soon\n", "suspend", 1800},
      {"[Login]\nIdleActionSec=5min\nIdleActionSec=\n", "ignore", 1800},
      {"[Login]\r\nIdleAction=hybrid-sleep\r\nIdleActionSec=2h\r\n", "hybrid-sleep", 7200},
  };
  for (const auto& c : cases) {
    LogindIdle idle;
    applyLogindConf(c.text, idle);
    EXPECT_EQ(idle.action, c.action) << c.text;
    EXPECT_EQ(idle.after.seconds, c.seconds) << c.text;
  }
}

TEST(ParseGnomePowerSettings, AllFourKeysOrNothing) {
  const std::string schema = "org.gnome.settings-daemon.plugins.power ";
  const std::string full = "(process:12): GLib-GIO-Message: Using the 'memory' GSettings backend.\n" + schema +
                           "idle-dim true\n" + schema + "sleep-inactive-ac-timeout 900\n" + schema +
                           "sleep-inactive-ac-type 'suspend'\n" + schema + "sleep-inactive-battery-timeout uint32 600\n" +
                           schema + "sleep-inactive-battery-type 'nothing'\n";
  auto idle = parseGnomePowerSettings(full);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->acType, "suspend");
  EXPECT_EQ(idle->acTimeout, 900u);
  EXPECT_EQ(idle->batteryType, "nothing");
  EXPECT_EQ(idle->batteryTimeout, 600u);

  const std::string broken[] = {
      "",
      schema + "sleep-inactive-ac-timeout 900\n" + schema + "sleep-inactive-ac-type 'suspend'\n",
      schema + "sleep-inactive-ac-timeout nine\n" + schema + "sleep-inactive-ac-type 'suspend'\n" + schema +
          "sleep-inactive-battery-timeout 600\n" + schema + "sleep-inactive-battery-type 'nothing'\n",
      schema + "sleep-inactive-ac-timeout 900\n" + schema + "sleep-inactive-ac-type suspend\n" + schema +
          "sleep-inactive-battery-timeout 600\n" + schema + "sleep-inactive-battery-type 'nothing'\n",
  };
  for (const auto& out : broken) EXPECT_FALSE(parseGnomePowerSettings(out)) << out;
}

TEST(TimeoutsOf, TheShortestIdleActionThatCanReachItsTargets) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> states;
    const char* logindAction;
    uint64_t logindSeconds;
    std::optional<DesktopIdle> desktop;
    PowerTimeouts sleep;
    PowerTimeouts hibernate;
  };
  auto with = [](std::initializer_list<std::pair<const std::string, std::string>> changes) {
    auto s = kAllLoaded;
    for (const auto& [k, v] : changes) s[k] = v;
    return s;
  };
  const Case cases[] = {
      {"nothing sleeps", kAllLoaded, "ignore", 1800, std::nullopt, {0, 0}, {0, 0}},
      {"logind suspends", kAllLoaded, "suspend", 1200, std::nullopt, {1200, 1200}, {0, 0}},
      {"logind hibernates", kAllLoaded, "hibernate", 3600, std::nullopt, {0, 0}, {3600, 3600}},
      {"logind at 0 is never", kAllLoaded, "suspend", 0, std::nullopt, {0, 0}, {0, 0}},
      {"GNOME per source", kAllLoaded, "ignore", 1800, DesktopIdle{"suspend", "hibernate", 900, 600}, {900, 0}, {0, 600}},
      {"GNOME's 0 is never", kAllLoaded, "ignore", 1800, DesktopIdle{"suspend", "suspend", 0, 300}, {0, 300}, {0, 0}},
      {"the shorter one", kAllLoaded, "suspend", 600, DesktopIdle{"suspend", "nothing", 900, 60}, {600, 600}, {0, 0}},
      {"sleep.target masked stops all", with({{"sleep.target", "masked"}}), "hibernate", 600,
       DesktopIdle{"suspend", "suspend", 900, 900}, {0, 0}, {0, 0}},
      {"suspend masked, hibernate not", with({{"suspend.target", "masked"}}), "suspend", 600,
       DesktopIdle{"hibernate", "hibernate", 900, 900}, {0, 0}, {900, 900}},
      {"hybrid sleep needs its own target", with({{"hybrid-sleep.target", "masked"}}), "hybrid-sleep", 600, std::nullopt,
       {0, 0}, {0, 0}},
      {"a target that is not there", with({{"hibernate.target", "not-found"}}), "hibernate", 600, std::nullopt, {0, 0},
       {0, 0}},
      {"suspend then hibernate is sleep", kAllLoaded, "suspend-then-hibernate", 600, std::nullopt, {600, 600}, {0, 0}},
  };
  for (const auto& c : cases) {
    SleepFacts f;
    f.loadStates = c.states;
    f.logind.action = c.logindAction;
    f.logind.after.seconds = c.logindSeconds;
    f.desktop = c.desktop;
    const PowerTimeouts s = timeoutsOf(f, PowerTimeout::Sleep);
    const PowerTimeouts h = timeoutsOf(f, PowerTimeout::Hibernate);
    EXPECT_EQ(s.mains, c.sleep.mains) << c.name;
    EXPECT_EQ(s.battery, c.sleep.battery) << c.name;
    EXPECT_EQ(h.mains, c.hibernate.mains) << c.name;
    EXPECT_EQ(h.battery, c.hibernate.battery) << c.name;
  }
  SleepFacts infinite;
  infinite.loadStates = kAllLoaded;
  infinite.logind = {"suspend", {true, 0}};
  EXPECT_EQ(timeoutsOf(infinite, PowerTimeout::Sleep).mains, 0u) << "infinity is never";
}

}  // namespace
}  // namespace velora
