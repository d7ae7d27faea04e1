// What the resolver reads before it asks anybody: name-server entries, the host table, the system
// configuration file and the hosts file.
#include <gtest/gtest.h>

#include "dns/caching_resolver.h"
#include "dns/hosts_table.h"
#include "dns_test_support.h"
#include "platform/system_dns.h"
#include "support/temp_dir.h"

namespace tessark {
namespace {

using testing::ips;

TEST(Nameserver, AcceptsWholeSocketAddressesOnly) {
  struct Good {
    const char* text;
    const char* ip;
    uint16_t port;
  };
  for (const Good& g : {Good{"127.0.0.1:53", "127.0.0.1", 53}, Good{"[::1]:5353", "::1", 5353},
                        Good{"10.0.0.1:0", "10.0.0.1", 0}, Good{"[2001:db8::1]:65535", "2001:db8::1", 65535}}) {
    auto got = parse_nameserver(g.text);
    ASSERT_TRUE(got) << g.text;
    EXPECT_EQ(*got, asio::ip::udp::endpoint(asio::ip::make_address(g.ip), g.port)) << g.text;
  }
  for (const char* bad : {"127.0.0.1", "127.0.0.1:70000", " 127.0.0.1:53", "127.0.0.1:53 ", "::1:53", "[::1]",
                          "[::1]:", "127.0.0.1:", "localhost:53", "[fe80::1%1]:53", "127.0.0.1:+53", "[127.0.0.1]:53",
                          "1.2.3:53", ""}) {
    auto got = parse_nameserver(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), TessarkError::Kind::InvalidConfig);
    EXPECT_EQ(got.error().display(), "invalid configuration: invalid nameserver '" + std::string(bad) +
                                         "': invalid socket address syntax");
  }
}

TEST(HostMapping, MapsEachHostToOneAddress) {
  auto table = parse_host_mapping({{"a.test", "10.0.0.5"}, {"b.test", "::1"}, {"C.Test.", "2001:db8::7"}});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->at("a.test"), ips({"10.0.0.5"}));
  EXPECT_EQ(table->at("b.test"), ips({"::1"}));
  EXPECT_EQ(table->at("c.test."), ips({"2001:db8::7"}));  // in lower case, the trailing dot kept
  EXPECT_EQ(host_key("LOWER.Test"), "lower.test");
  // Two spellings of one name: fine when they agree, an error when they do not.
  auto same = parse_host_mapping({{"Twice.test", "10.0.0.6"}, {"twice.test", "10.0.0.6"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 1u);
  auto clash = parse_host_mapping({{"Twice.test", "10.0.0.6"}, {"twice.test", "10.0.0.7"}});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().display(), "invalid configuration: dns.host_mapping: host 'twice.test' is mapped twice, "
                                     "to different addresses (host names ignore case)");
  for (const char* bad : {"10.0.0.5:80", " 10.0.0.5", "[::1]", "fe80::1%1", "example.com", "", "010.0.0.5"}) {
    auto got = parse_host_mapping({{"h.test", bad}});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().display(),
              "invalid configuration: dns.host_mapping: invalid IP '" + std::string(bad) + "' for host 'h.test'");
  }
}

TEST(ResolverCreation, ReportsTheFirstProblemInTheFixedOrder) {
  DnsResolverSettings settings;
  settings.upstream.read_system_config = [] {
    return std::expected<SystemDnsConfig, std::string>(std::unexpected("no nameserver in /etc/resolv.conf"));
  };
  settings.upstream.default_nameservers = {};
  struct Case {
    std::vector<std::string> nameservers;
    std::map<std::string, std::string> mapping;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1:53", "127.0.0.1"}, {}, "invalid configuration: invalid nameserver '127.0.0.1': invalid socket address syntax"},
      {{"a", "b"}, {{"h", "x"}}, "invalid configuration: invalid nameserver 'a': invalid socket address syntax"},
      {{}, {{"h", "x"}}, "DNS resolution failed for system: read system DNS config: no nameserver in /etc/resolv.conf"},
      {{"127.0.0.1:53"}, {{"h", "10.0.0.5:80"}}, "invalid configuration: dns.host_mapping: invalid IP '10.0.0.5:80' for host 'h'"},
  };
  for (const auto& c : cases) {
    DnsConfig config;
    config.nameservers = c.nameservers;
    config.host_mapping = c.mapping;
    auto got = CachingResolver::create(config, settings);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().display(), c.want);
  }
}

TEST(SystemDnsConfig, ReadsServersAndSearchDomainsLikeTheCLibrary) {
  auto cfg = parse_resolv_conf(
      "# comment\n"
      "; another\n"
      "nameserver 192.0.2.1\n"
      "nameserver   2001:db8::53  \n"
      "nameserver fe80::1%eth0\n"  // scoped: skipped
      "nameserver not-an-ip\n"
      "nameserver 192.0.2.2#inline comment\n"
      "domain first.test\n"
      "search a.test b.test\n"
      "options ndots:5 rotate\n",
      "test");
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_EQ(cfg->nameservers.size(), 3u);
  EXPECT_EQ(cfg->nameservers[0], asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 53));
  EXPECT_EQ(cfg->nameservers[1], asio::ip::udp::endpoint(asio::ip::make_address("2001:db8::53"), 53));
  EXPECT_EQ(cfg->nameservers[2], asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.2"), 53));
  EXPECT_EQ(cfg->search, (std::vector<std::string>{"a.test", "b.test"}));  // the later of domain and search
  EXPECT_EQ(cfg->domain, "");

  auto domain_last = parse_resolv_conf("search a.test\ndomain d.test\nnameserver 192.0.2.1", "test");
  ASSERT_TRUE(domain_last);
  EXPECT_TRUE(domain_last->search.empty());
  EXPECT_EQ(domain_last->domain, "d.test");

  auto none = parse_resolv_conf("search a.test\n", "/etc/resolv.conf");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no nameserver in /etc/resolv.conf");
}

TEST(SystemDnsConfig, ReadsTheFileAnewAndNamesAMissingOne) {
  testing::TempDir dir("tessark-resolv");
  auto path = dir / "resolv.conf";
  auto missing = read_system_dns_config(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot open " + path.string() + ": No such file or directory");
  testing::write_file(path, "nameserver 192.0.2.1\n");
  ASSERT_TRUE(read_system_dns_config(path));
  testing::write_file(path, "nameserver 192.0.2.9\n");
  EXPECT_EQ(read_system_dns_config(path)->nameservers.at(0).address(), asio::ip::make_address("192.0.2.9"));
}

TEST(HostsTable, FirstFamilyWithAnswersAndCaseInsensitiveNames) {
  auto table = HostsTable::parse(
      "127.0.0.1 localhost\n"
      "::1 localhost ip6-localhost\n"
      "10.0.0.1 Both.Test alias.test # trailing comment\n"
      "10.0.0.2 both.test\n"
      "10.0.0.1 both.test\n"  // repeated: listed once
      "2001:db8::1 v6.test\n"
      "fe80::1%eth0 scoped.test\n"
      "junk line.test\n");
  EXPECT_EQ(table.lookup("localhost"), ips({"127.0.0.1"}));
  EXPECT_EQ(table.lookup("BOTH.test"), ips({"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(table.lookup("alias.test"), ips({"10.0.0.1"}));
  EXPECT_EQ(table.lookup("v6.test"), ips({"2001:db8::1"}));
  EXPECT_TRUE(table.lookup("scoped.test").empty());
  EXPECT_TRUE(table.lookup("line.test").empty());
  EXPECT_TRUE(HostsTable::load("/nonexistent/hosts").empty());
}

}  // namespace
}  // namespace tessark
