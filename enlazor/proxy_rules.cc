/*
 * Parses Windows' proxy settings without copying anything: read_connection_settings splits the
 * stored connection blob into flags and the proxy, bypass and script texts, proxy_for picks one
 * scheme's proxy out of the proxy text, bypassed checks a host against the bypass text, and
 * url_parts gives the scheme and host of a URL. Every text returned is a view into the caller's
 * input, so that input must outlive it.
 */
#include "proxy_rules.h"

#include <algorithm>

namespace enlazor::proxy_rules {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // first being found means last is too; the length is last + 1 - first, so "  ab " gives first 2,
  // last 3, "ab".
  return {text.data() + first, text.find_last_not_of(kBlanks) + 1 - first};
}

// The text before the first `separator` (all of it without one); `rest` moves past it.
std::string_view next_entry(std::string_view& rest, char separator) {
  const std::size_t end = rest.find(separator);
  const std::string_view entry{rest.data(), end == std::string_view::npos ? rest.size() : end};
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return trimmed(entry);
}

// `*` matches any run of characters, case-insensitively, over the whole text.
bool matches(std::string_view pattern, std::string_view text) {
  // On a mismatch after a '*', the star takes one more text character and matching resumes there:
  // "*.ex.com" against "a.ex.com" fails at 'a', then resumes at '.'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A little-endian DWORD at `at`, `at` moved past it; false past the end.
bool read_dword(std::string_view blob, std::size_t& at, std::uint32_t& value) {
  // at never passes the end, as it only moves after a check, so the subtraction cannot wrap.
  if (blob.size() - at < 4) return false;
  value = 0;
  // Highest byte first, so the bytes 01 00 00 00 give 1.
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(blob[at + i]);
  at += 4;
  return true;
}

bool read_text(std::string_view blob, std::size_t& at, std::string_view& text) {
  std::uint32_t size = 0;
  if (!read_dword(blob, at, size) || blob.size() - at < size) return false;
  text = {blob.data() + at, size};
  at += size;
  return true;
}

}  // namespace

std::string_view proxy_for(std::string_view setting, std::string_view scheme) {
  std::string_view bare;
  for (std::string_view rest = setting; !rest.empty();) {
    const std::string_view entry = next_entry(rest, ';');
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      // A scheme's own entry wins wherever it stands: "a:80;http=b:81" gives b:81 for http and
      // a:80 for https.
      if (bare.empty()) bare = entry;  // for every scheme
    } else if (same_text(trimmed({entry.data(), equals}), scheme)) {
      return trimmed({entry.data() + equals + 1, entry.size() - equals - 1});
    }
  }
  return bare;
}

bool has_scheme(std::string_view proxy) { return proxy.find("://") != std::string_view::npos; }

bool bypassed(std::string_view overrides, std::string_view host) {
  for (std::string_view rest = overrides; !rest.empty();) {
    const std::string_view entry = next_entry(rest, ';');
    // "<local>" stands for dotless hosts; empty entries, as ";;" leaves, never match.
    if (same_text(entry, "<local>") ? host.find('.') == std::string_view::npos : !entry.empty() && matches(entry, host)) {
      return true;
    }
  }
  return false;
}

bool read_connection_settings(std::string_view blob, ConnectionSettings& settings) {
  ConnectionSettings read;
  std::size_t at = 0;
  std::uint32_t version = 0, counter = 0;  // the version differs between Windows' releases
  if (!read_dword(blob, at, version) || !read_dword(blob, at, counter) ||
      !read_dword(blob, at, read.flags) || !read_text(blob, at, read.proxy) || !read_text(blob, at, read.bypass) ||
      !read_text(blob, at, read.script)) {
    return false;
  }
  // On failure settings keeps its old value; it is written only once all six fields were read.
  settings = read;
  return true;
}

UrlParts url_parts(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string_view host = url;
  host.remove_prefix(colon + 3);
  host = {host.data(), std::min(host.find_first_of("/?#"), host.size())};
  // The last '@' ends any user information.
  const std::size_t user = host.rfind('@');
  if (user != std::string_view::npos) host.remove_prefix(user + 1);
  if (!host.empty() && host[0] == '[') {
    // A bracketed IPv6 host keeps what is inside the brackets: "[::1]:8080" gives "::1".
    host = {host.data() + 1, std::min(host.find(']'), host.size()) - 1};
  } else {
    host = {host.data(), std::min(host.find(':'), host.size())};
  }
  return {{url.data(), colon}, host};
}

}  // namespace enlazor::proxy_rules
