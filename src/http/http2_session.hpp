#pragma once
// One HTTP/2 connection (TLS with ALPN "h2"). nghttp2 does no I/O: the
// reader feeds it what arrives, the writer sends what it produces, and each
// request stream runs its handler as a coroutine of its own on the
// connection's strand. Internal to hub::http.

#include "http/connection.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <nghttp2/nghttp2.h>

namespace hub::http::detail {

class Http2Session : public std::enable_shared_from_this<Http2Session>
{
public:
  /// `ex` is the connection's strand; every member runs on it.
  Http2Session(StatePtr st, asio::any_io_executor ex);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  /// Serves the connection until either side ends it. `stream` belongs to
  /// the caller, which awaits this; streams still running are cancelled.
  asio::awaitable<void> run(TlsStream* stream);

  /// Feeds bytes read from the client. False: the connection is to end.
  bool receive(const std::uint8_t* data, std::size_t size);
  /// Appends frames ready to send to `out`, up to about 64 KiB. False: a
  /// fatal session error.
  bool produce(std::string& out);
  /// Whether either side still has something to say.
  bool alive() const;
  /// Ends the session: no more submissions, running streams cancelled.
  void stop();

private:
  struct Stream;

  asio::awaitable<void> reader(TlsStream* stream);
  asio::awaitable<void> writer(TlsStream* stream);
  // Ends the session when the client has been silent for idleTimeout with
  // no handler running, or a write has made no progress for writeTimeout;
  // resets streams whose body stalls past the body deadline, and streams
  // whose reply has sent nothing for writeTimeout.
  asio::awaitable<void> watchdog();
  // The header is complete: route the stream, and answer at once when the
  // route takes no body or its header check answers.
  void onRequestHeader(const std::shared_ptr<Stream>& s, bool endStream);
  void start(const std::shared_ptr<Stream>& s);
  // Gives back the stream's buffered body to the connection's budget.
  void release(Stream& s);
  // Gives back the stream's header bytes to the connection's and the server's.
  void releaseHeader(Stream& s);
  asio::awaitable<void> runStream(std::shared_ptr<Stream> s);
  void submit(Stream& s);
  // Wakes the writer; sticky, so a wake while it is busy writing is not lost.
  void signal();
  std::shared_ptr<Stream> find(std::int32_t id) const;

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                      void* ud);
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t len, void* ud);
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud);
  static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static ssize_t readBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* ud);

  StatePtr st_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  asio::steady_timer wake_;
  bool pending_ = false;
  bool done_ = false;
  std::uint64_t buffered_ = 0; // request body bytes held, all streams together
  std::uint64_t budget_ = 0;   // the most buffered_ may reach
  HeaderHold headers_;         // decoded header bytes of streams not yet answered
  // Streams answered 431 on this connection, and how many end it.
  unsigned headersRefused_ = 0;
  static constexpr unsigned maxHeadersRefused = 8;
  // Decoded header bytes the connection may still have checked now: 8 MiB,
  // refilled at 4 MiB a second, as each decoded byte costs the hub work
  // whatever it costs the client on the wire.
  double decodeTokens_ = 8 << 20;
  std::chrono::steady_clock::time_point decodeAt_;
  bool spendDecoded(std::uint64_t bytes);
  // The last request frame in, or reply frame out. Pings and settings are
  // no progress: a client that sends only those is idle.
  std::chrono::steady_clock::time_point lastProgress_;
  std::chrono::steady_clock::time_point writeStarted_; // max() while no write is pending
  std::size_t running_ = 0;                            // handlers running
};

} // namespace hub::http::detail
