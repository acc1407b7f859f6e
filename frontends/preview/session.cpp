/*
 * Builds the page's address around a random token and decides which Host headers and addresses
 * count as this machine. The token from RandomToken goes into PageUrl's query, and SameSecret
 * compares two texts without stopping at the first difference. The functions share no state.
 */
#include "preview/session.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/error.h"
#include "preview/preview.h"

namespace huevane::preview {

std::string RandomToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from `got` until all 16 are filled.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(ErrorKind::kInternal, "no random numbers for the page's token");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

bool IsLoopbackHost(const std::string& host, const std::string& extra) {
  if (host.empty()) return false;
  // `extra` must match the whole header, port and case included, as this comes before the port is
  // cut and the name lower-cased.
  if (!extra.empty() && host == extra) return true;
  std::string name = host;
  if (name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos))
      return false;
  } else if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
    // "LocalHost:8080" has its colon at 9 and only digits after it, leaving "localhost"; a bare
    // "::1" fails here on its second colon.
    if (name.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
    name = name.substr(0, colon);
  }
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

bool IsLoopbackAddress(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

std::string PageUrl(const std::string& address, int port, const std::string& token) {
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return "http://" + host + ":" + std::to_string(port) + "/?t=" + token;
}

}  // namespace huevane::preview
