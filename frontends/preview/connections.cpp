#include "preview/connections.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace huevane::preview {

namespace {

using Clock = std::chrono::steady_clock;

// Set on a worker when the request it reads runs out of time; read by the
// error handler on the same worker.
thread_local bool tTimedOut = false;

// How often a worker waiting for a request looks whether the server stops.
constexpr std::chrono::milliseconds kStopCheck{50};

void AddressOf(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(service);
}

// A connection's socket read through a buffer of its own, every read ending
// at the deadline of the request being read, however the bytes trickle in.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t socket, const std::atomic<socket_t>& listening, std::chrono::microseconds writeTimeout)
      : socket_(socket), listening_(listening), writeTimeout_(writeTimeout) {}

  // The next request must have arrived by `deadline`.
  void BeginRequest(Clock::time_point deadline) {
    deadline_ = deadline;
    tTimedOut = false;
    received_ = wrote_ = false;
  }
  bool received() const { return received_; }
  bool wrote() const { return wrote_; }

  bool is_readable() const override { return start_ < end_ || WaitReadable(); }

  bool is_writable() const override {
    pollfd end{socket_, POLLOUT, 0};
    int ready;
    do ready = poll(&end, 1, static_cast<int>(writeTimeout_.count() / 1000));
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (end.revents & POLLOUT) != 0;
  }

  ssize_t read(char* into, size_t size) override {
    if (start_ == end_) {
      if (!WaitReadable()) return -1;
      ssize_t n;
      do n = recv(socket_, buffer_, sizeof buffer_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      received_ = true;
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - start_);
    std::memcpy(into, buffer_ + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* from, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = send(socket_, from, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n > 0) wrote_ = true;
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      AddressOf(address, length, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      AddressOf(address, length, ip, port);
  }
  socket_t socket() const override { return socket_; }

 private:
  // Waits for bytes in slices, so that a server that stops is noticed;
  // false at the deadline (the request has timed out), once the server
  // stops, or when the connection fails.
  bool WaitReadable() const {
    for (;;) {
      if (listening_ == INVALID_SOCKET) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        tTimedOut = true;
        return false;
      }
      pollfd end{socket_, POLLIN, 0};
      const int ready = poll(&end, 1, static_cast<int>(std::min(left, kStopCheck).count()));
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0) return true;  // bytes, or the end of the connection, for recv to tell
    }
  }

  socket_t socket_;
  const std::atomic<socket_t>& listening_;
  std::chrono::microseconds writeTimeout_;
  Clock::time_point deadline_;
  bool received_ = false, wrote_ = false;
  char buffer_[4096];
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace

DeadlineServer::DeadlineServer(const ConnectionLimits& limits) : limits_(limits) {
  const std::size_t workers = static_cast<std::size_t>(std::max(1, limits_.workers));
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

bool DeadlineServer::RequestTimedOut() { return tTimedOut; }

bool DeadlineServer::process_and_close_socket(socket_t socket) {
  DeadlineStream stream(socket, svr_sock_,
                        std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
  bool ok = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    stream.BeginRequest(Clock::now() + limits_.requestTimeout);
    if (!stream.is_readable()) break;  // idle until the deadline, or the server stops
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    if (!ok && RequestTimedOut() && stream.received() && !stream.wrote()) {
      // Cut short in its first line, where the library answers nothing.
      const std::string body = std::string(R"({"error":")") + kTimedOutMessage + "\"}";
      const std::string answer =
          "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Type: application/json\r\n"
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      stream.write(answer.data(), answer.size());
    }
    if (!ok || closed || RequestTimedOut()) break;
  }
  tTimedOut = false;
  shutdown(socket, SHUT_RDWR);
  close(socket);
  return ok;
}

}  // namespace huevane::preview
