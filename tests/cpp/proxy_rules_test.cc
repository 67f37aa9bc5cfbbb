// Windows' proxy settings read as Windows means them (enlazor/proxy_rules.cc), on tables.
#include "proxy_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace rules = enlazor::proxy_rules;

TEST(ProxyRules, TheProxyForAScheme) {
  struct Case {
    const char* setting;
    const char* scheme;
    const char* proxy;  // "": none
  } cases[] = {
      {"proxy.office:3128", "https", "proxy.office:3128"},
      {" proxy.office:3128 ", "http", "proxy.office:3128"},
      {"http=h:1;https=s:2", "https", "s:2"},
      {"https=s:2;http=h:1", "http", "h:1"},
      {" HTTPS = s:2 ; http=h:1", "https", "s:2"},
      {"http=h:1", "https", ""},
      {"ftp=f:1;socks=k:2", "https", ""},
      {"https=http://s:2", "https", "http://s:2"},
      {"bare:1;https=s:2", "https", "s:2"},
      {"bare:1;http=h:1", "https", "bare:1"},
      {"", "https", ""},
  };
  // The cases expect a scheme's own "scheme=" entry to win over a bare entry wherever it stands,
  // with "bare:1;https=s:2" giving "s:2". A bare entry is used only when no entry names the
  // scheme. Scheme names may differ in case and carry spaces.
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(rules::proxy_for(c.setting, c.scheme)), c.proxy) << c.setting << " for " << c.scheme;
  }
  EXPECT_TRUE(rules::has_scheme("http://s:2"));
  EXPECT_FALSE(rules::has_scheme("s:2"));
}

TEST(ProxyRules, WhatTheOverridesLeaveDirect) {
  struct Case {
    const char* overrides;
    const char* host;
    bool direct;
  } cases[] = {
      {"<local>", "intranet", true},
      {"<local>", "intranet.office", false},
      {"<LOCAL>", "localhost", true},
      {"*.office", "app.office", true},
      {"*.office", "office", false},
      {"*.OFFICE", "App.Office", true},
      {"10.*", "10.1.2.3", true},
      {"10.*", "110.1.2.3", false},
      {"app*", "app.office", true},
      {"a*p*e", "apple", true},
      {"a*p*e", "apples", false},
      {"server", "server.office", false},  // no prefix match: the whole name
      {"one.example; *.office ;", "x.office", true},
      {";;", "x", false},
      {"", "intranet", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules::bypassed(c.overrides, c.host), c.direct) << c.overrides << " with " << c.host;
  }
}

// A blob as Windows writes it: the header, three texts, then further fields.
std::string blob(unsigned flags, const std::string& proxy, const std::string& bypass, const std::string& script) {
  std::string out;
  // Little-endian, low byte first: 0x46 becomes the bytes 46 00 00 00.
  auto dword = [&out](unsigned value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  };
  // The two header dwords take offsets 0 and 4, so flags sit at 8 and the proxy text's length at
  // 12.
  dword(0x46);
  dword(7);
  dword(flags);
  for (const std::string* text : {&proxy, &bypass, &script}) {
    dword(static_cast<unsigned>(text->size()));
    out += *text;
  }
  // The 32 zero bytes stand for the fields after the three texts; the test below counts only what
  // lies before them.
  return out + std::string(32, '\0');
}

TEST(ProxyRules, TheConnectionSettingsBlob) {
  rules::ConnectionSettings read;
  const std::string whole = blob(rules::kManualProxy | rules::kDirect, "p:1", "<local>", "http://wpad/proxy.pac");
  ASSERT_TRUE(rules::read_connection_settings(whole, read));
  EXPECT_EQ(read.flags, 3u);
  EXPECT_EQ(std::string(read.proxy), "p:1");
  EXPECT_EQ(std::string(read.bypass), "<local>");
  EXPECT_EQ(std::string(read.script), "http://wpad/proxy.pac");
  // Cut anywhere inside its fields: not read, nothing taken from it.
  const std::size_t fields = whole.size() - 32;
  // Every cut short of the texts' end must fail and leave `left` untouched (flags still 0), so a
  // partial read may not fill the output.
  for (std::size_t size = 0; size < fields; ++size) {
    rules::ConnectionSettings left;
    EXPECT_FALSE(rules::read_connection_settings(std::string_view(whole.data(), size), left)) << size;
    EXPECT_EQ(left.flags, 0u) << size;
  }
  // A length past the end.
  std::string lying = blob(2, "p:1", "", "");
  // Offset 12 is the proxy length's low byte. 0x7F claims 127 bytes where the 59-byte blob holds
  // only 43 after offset 16.
  lying[12] = '\x7F';
  EXPECT_FALSE(rules::read_connection_settings(lying, read));
}

TEST(ProxyRules, TheSchemeAndHostOfAUrl) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  } cases[] = {
      {"https://app.office/o/token/", "https", "app.office"},
      {"https://localhost:8443/o/token/", "https", "localhost"},
      {"http://user:pw@app.office:80?x", "http", "app.office"},
      {"https://[::1]:8443/", "https", "::1"},
      {"https://app.office#top", "https", "app.office"},
      {"app.office/path", "", ""},
  };
  for (const Case& c : cases) {
    // The cases expect user info, port, query and fragment dropped, IPv6 brackets stripped, and
    // both parts empty where "://" is missing.
    const rules::UrlParts parts = rules::url_parts(c.url);
    EXPECT_EQ(std::string(parts.scheme), c.scheme) << c.url;
    EXPECT_EQ(std::string(parts.host), c.host) << c.url;
  }
}
