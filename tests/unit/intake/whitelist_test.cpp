#include "core/intake/whitelist.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "tests/support/fake_host.h"

namespace velora {
namespace {

// Whitelist entries with only their address set.
std::vector<WLItem> entries(std::initializer_list<const char*> ips) {
  std::vector<WLItem> out;
  for (const char* ip : ips) {
    WLItem item;
    item.IP = ip;
    out.push_back(std::move(item));
  }
  return out;
}

TEST(NormalizeIP, CanonicalTextsOfAddressSpellings) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not an address
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"  192.168.1.20\t", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"192.168.1.20:51000", "192.168.1.20"},
      {"[fe80::1]:80", "fe80::1"},
      {"[::1]", "::1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::1", "::1"},
      {"printer.local", nullptr},
      {"", nullptr},
      {"192.168.1", nullptr},
      {"[::1", nullptr},
      {"[::1]x", nullptr},
      {"300.1.1.1", nullptr},
      // Forms a system parser may accept and read as another address: short
      // forms, octal and hex parts, a single number, leading zeros.
      {"127.1", nullptr},
      {"10.1", nullptr},
      {"010.0.0.1", nullptr},
      {"192.168.01.20", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"3232235796", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.", nullptr},
      {".1.2.3", nullptr},
      {"1..2.3", nullptr},
      {"1.2.3.-4", nullptr},
      {"+1.2.3.4", nullptr},
      {"1.2.3.4x", nullptr},
      {"1 .2.3.4", nullptr},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.0.0.1", nullptr},
      {"::ffff:192.168.1", nullptr},
      {"::ffff:192.168.01.20", nullptr},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},
      {"12345::1", nullptr},
      {"fe80::1%1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"fe80::g", nullptr},
      {":::1", nullptr},
      {"1:::2", nullptr},
      {":1::2", nullptr},
      {"1::2:", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalizeIP(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.canonical) << c.text;
    }
  }
}

TEST(NormalizeIP, WritesIPv6InTheRecommendedForm) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::", "::"},
      {"1::", "1::"},
      {"FE80::ABCD", "fe80::abcd"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"0:0:0:0:0:ffff:c0a8:0114", "192.168.1.20"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
  };
  for (const auto& c : cases) {
    auto got = normalizeIP(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.canonical) << c.text;
  }
}

TEST(Whitelist, AdmitsListedLoopbackAndOwnAddressesOnly) {
  testing::FakeHost host;
  host.addresses = {"127.0.0.1", "::1", "192.168.1.5", "fe80::1234"};
  Whitelist wl(host);
  wl.Set(entries({" 192.168.1.20 ", "::ffff:192.168.1.30", "not-an-ip", ""}));
  struct Case {
    const char* peer;
    bool admitted;
  };
  const Case cases[] = {
      {"192.168.1.20", true},         {"192.168.1.20:51000", true}, {"192.168.1.30", true},
      {"::ffff:192.168.1.20", true},  {"127.0.0.5", true},          {"::1", true},
      {"192.168.1.5", true},          {"fe80::1234", true},         {"192.168.1.21", false},
      {"not-an-ip", false},           {"", false},                  {"10.0.0.1:80", false},
      {"192.168.1", false},           {"192.168.020", false},       {"::ffff:127.0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wl.Allow(c.peer), c.admitted) << c.peer;
}

TEST(Whitelist, CountsDistinctAddressesAndReplacesOnSet) {
  testing::FakeHost host;
  Whitelist wl(host);
  wl.Set(entries({"192.168.1.20", "::ffff:192.168.1.20", "192.168.1.20 ", "x"}));
  EXPECT_EQ(wl.Count(), 1);
  wl.Set({});
  EXPECT_EQ(wl.Count(), 0);
  EXPECT_FALSE(wl.Allow("192.168.1.20"));
  EXPECT_TRUE(wl.Allow("127.0.0.1"));
}

TEST(Whitelist, OwnAddressesUnknownMeansNotLocal) {
  struct NoInterfaces : testing::FakeHost {
    Result<std::vector<std::string>> interfaceAddresses() override { return fail("no interfaces"); }
  } host;
  Whitelist wl(host);
  EXPECT_FALSE(wl.Allow("192.168.1.5"));
  EXPECT_TRUE(wl.Allow("127.0.0.1"));
}

}  // namespace
}  // namespace velora
