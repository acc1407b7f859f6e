// What keeps the page to this machine and this run: the run's random token,
// the Host header's check (IsLoopbackHost, in preview.h) and the page's
// address.
#ifndef HUEVANE_PREVIEW_SESSION_H
#define HUEVANE_PREVIEW_SESSION_H

#include <string>

namespace huevane::preview {

// The header a program's request carries the token in; the page's address
// carries it as the query parameter "t", which the browser exchanges for a
// cookie on its first load (routes.cpp).
inline constexpr const char* kTokenHeader = "X-Huevane-Token";

// 32 hexadecimal digits from the kernel's random numbers. Throws
// Error(kInternal) when there are none.
std::string RandomToken();

// Compares in time independent of where the texts differ.
bool SameSecret(const std::string& a, const std::string& b);

// True for the addresses --listen takes as this machine's own.
bool IsLoopbackAddress(const std::string& address);

// The page's address: http://ADDRESS:PORT/?t=TOKEN, an IPv6 address in
// brackets.
std::string PageUrl(const std::string& address, int port, const std::string& token);

}  // namespace huevane::preview

#endif  // HUEVANE_PREVIEW_SESSION_H
