#include "http/http2_session.hpp"

#include "common/http_reply.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace hub::http::detail {

namespace bh = beast::http;

struct Http2Session::Stream
{
  std::int32_t id = 0;
  Request req;
  std::size_t headerBytes = 0; // decoded, as counted in the connection's hold
  bool headerTooLarge = false; // past a limit: its fields are dropped, its answer is 431
  Response res;
  std::uint64_t sent = 0;
  bool replying = false;                          // a reply body is being sent
  std::chrono::steady_clock::time_point lastSent; // when the reply last made progress
  bool running = false;                           // its handler has been started
  bool finished = false;                          // and has returned
  // When the reply went out whole while the client kept its side open.
  std::optional<std::chrono::steady_clock::time_point> answered;
  asio::cancellation_signal cancel;

  Router::Match route;
  std::optional<Response> early; // the answer decided before the body
  std::uint64_t limit = 0;       // body bytes kept; 0: the body is dropped
  std::uint64_t received = 0;    // body bytes that arrived
  std::uint64_t consumed = 0;    // of them, given back to the stream's window
  bool bodyDone = false;         // END_STREAM seen
  std::chrono::steady_clock::time_point bodyStart;
};

namespace {

Http2Session* self(void* ud)
{
  return static_cast<Http2Session*>(ud);
}

// Connection-specific fields have no place in HTTP/2.
bool connectionSpecific(bh::field f)
{
  switch (f)
  {
  case bh::field::connection:
  case bh::field::keep_alive:
  case bh::field::transfer_encoding:
  case bh::field::upgrade:
  case bh::field::proxy_connection:
    return true;
  default:
    return false;
  }
}

} // namespace

Http2Session::Http2Session(StatePtr st, asio::any_io_executor ex)
    : st_(std::move(st)), wake_(ex), headers_(*st_)
{
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &onClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &onFrameSent);
  // Windows are reopened by hand, only for bytes a route keeps.
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  budget_ = std::max<std::uint64_t>(st_->router->largestBody(), 1);
  lastProgress_ = std::chrono::steady_clock::now();
  decodeAt_ = lastProgress_;
  writeStarted_ = std::chrono::steady_clock::time_point::max();
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, headerLimit}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Http2Session::~Http2Session()
{
  if (session_ != nullptr)
    nghttp2_session_del(session_);
}

void Http2Session::signal()
{
  pending_ = true;
  wake_.cancel();
}

std::shared_ptr<Http2Session::Stream> Http2Session::find(std::int32_t id) const
{
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

bool Http2Session::receive(const std::uint8_t* data, std::size_t size)
{
  return nghttp2_session_mem_recv(session_, data, size) >= 0;
}

bool Http2Session::produce(std::string& out)
{
  for (;;)
  {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (out.size() >= 65536)
      return true;
  }
}

bool Http2Session::alive() const
{
  return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
}

void Http2Session::stop()
{
  done_ = true;
  for (auto& [id, s] : streams_)
    if (s->running && !s->finished)
      s->cancel.emit(asio::cancellation_type::terminal);
  streams_.clear();
}

ssize_t Http2Session::readBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source*, void* ud)
{
  auto s = self(ud)->find(id);
  if (!s)
  {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  const auto& body = s->res.body();
  std::size_t n = 0;
  if (body.file)
  {
    // Straight from the file into the frame: nothing of it is held between writes.
    auto got = body.file->read(s->sent, reinterpret_cast<char*>(buf), length);
    if (got < 0)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE; // resets the stream
    n = static_cast<std::size_t>(got);
  }
  else
  {
    n = std::min(length, body.size() - s->sent);
    std::memcpy(buf, body.data() + s->sent, n);
  }
  s->sent += n;
  s->lastSent = std::chrono::steady_clock::now();
  if (s->sent == body.contentSize())
  {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    s->replying = false;
    s->res = Response{}; // sent: nothing of it (nor its file) is kept while the stream lingers
  }
  return static_cast<ssize_t>(n);
}

void Http2Session::submit(Stream& s)
{
  if (done_ || session_ == nullptr)
    return;
  auto& res = s.res;
  std::vector<std::string> names;
  std::vector<nghttp2_nv> nva;
  std::string status = std::to_string(res.result_int());
  auto nv = [](const std::string& n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string statusName = ":status";
  nva.push_back(nv(statusName, status));
  // Names are lower-cased into their own strings first: nva points into them.
  names.reserve(static_cast<std::size_t>(std::distance(res.begin(), res.end())));
  for (const auto& f : res)
  {
    if (connectionSpecific(f.name()))
      continue;
    std::string n(f.name_string());
    for (auto& ch : n)
      if (ch >= 'A' && ch <= 'Z')
        ch = static_cast<char>(ch - 'A' + 'a');
    names.push_back(std::move(n));
  }
  std::size_t i = 0;
  for (const auto& f : res)
    if (!connectionSpecific(f.name()))
      nva.push_back(nv(names[i++], f.value()));
  nghttp2_data_provider prd{};
  prd.read_callback = &readBody;
  bool withBody = res.body().contentSize() > 0;
  s.lastSent = std::chrono::steady_clock::now();
  s.replying = withBody;
  nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), withBody ? &prd : nullptr);
  signal();
}

// The stream holds `this` through shared_from_this() for as long as it runs;
// the handler runs with the stream's own cancellation.
asio::awaitable<void> Http2Session::runStream(std::shared_ptr<Stream> s)
{
  auto keep = shared_from_this();
  const Request& req = s->req;
  auto reply = std::move(s->early);
  try
  {
    if (!reply && s->route.upgrade)
    {
      Connection none; // nothing to take over: the route answers with its refusal
      reply = co_await (*s->route.upgrade)(req, none, {});
    }
    else if (!reply)
    {
      reply = co_await (*s->route.handler)(req);
    }
  }
  catch (...)
  {
    logException("http: panic serving stream", std::current_exception());
    reply.reset();
  }
  --running_;
  s->finished = true;
  release(*s);
  const auto method = req.method();
  releaseHeader(*s);
  if (!reply)
  {
    if (!done_ && session_ != nullptr)
    {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
      signal();
    }
    co_return;
  }
  Request forFinish;
  if (method != bh::verb::unknown) // a header dropped for its size may have lost it
    forFinish.method(method);
  forFinish.version(11);
  finishResponse(*reply, forFinish, true);
  s->res = std::move(*reply);
  submit(*s);
}

void Http2Session::release(Stream& s)
{
  buffered_ -= std::min<std::uint64_t>(buffered_, s.req.body().size());
  std::string().swap(s.req.body());
}

bool Http2Session::spendDecoded(std::uint64_t bytes)
{
  constexpr double rate = 4 << 20;
  constexpr double burst = 8 << 20;
  const auto now = std::chrono::steady_clock::now();
  decodeTokens_ =
      std::min(burst, decodeTokens_ + std::chrono::duration<double>(now - decodeAt_).count() * rate);
  decodeAt_ = now;
  if (decodeTokens_ < static_cast<double>(bytes))
    return false;
  decodeTokens_ -= static_cast<double>(bytes);
  return true;
}

void Http2Session::releaseHeader(Stream& s)
{
  headers_.set(headers_.bytes() - std::min<std::uint64_t>(headers_.bytes(), s.headerBytes));
  s.headerBytes = 0;
  s.req = Request{};
}

void Http2Session::start(const std::shared_ptr<Stream>& s)
{
  if (s->running)
    return;
  s->running = true;
  ++running_;
  asio::co_spawn(wake_.get_executor(), runStream(s),
                 // The handler holds the stream: its signal must outlive the
                 // whole spawned operation, completion included.
                 asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr ep) {
                   logException("http: panic serving stream", ep);
                 }));
}

void Http2Session::onRequestHeader(const std::shared_ptr<Stream>& s, bool endStream)
{
  s->bodyDone = endStream;
  s->bodyStart = std::chrono::steady_clock::now();
  if (s->headerTooLarge)
  {
    Response res{bh::status::request_header_fields_too_large, 20};
    res.set(bh::field::content_type, "text/plain; charset=utf-8");
    res.body() = "431 Request Header Fields Too Large";
    s->early = std::move(res);
    start(s);
    return;
  }
  s->early = routeRequest(*st_->router, s->req.method(), s->req.target(), 20, s->route);
  const Body* body = s->early || !s->route.handler ? nullptr : s->route.body;
  if (body && body->limit > 0 && body->check)
    s->early = body->check(s->req);
  if (!s->early && body)
    s->limit = body->limit;
  // A stream whose body is wanted waits for it; every other one is
  // answered now, and what it still sends is dropped.
  if (endStream || s->limit == 0)
    start(s);
}

int Http2Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud)
{
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;
  auto s = std::make_shared<Stream>();
  s->id = frame->hd.stream_id;
  s->req.version(20);
  self(ud)->streams_[s->id] = s;
  return 0;
}

int Http2Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                           std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                           void* ud)
{
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;
  auto* c = self(ud);
  auto s = c->find(frame->hd.stream_id);
  if (!s || s->headerTooLarge)
    return 0;
  // Counted as decoded, as HPACK lets a few bytes on the wire stand for a
  // long field: per stream, per connection, and against the server's budget.
  const std::uint64_t size = namelen + valuelen + 32;
  const std::uint64_t held = c->headers_.bytes() + size;
  if (s->headerBytes + size > headerLimit || held > headerLimit || !c->spendDecoded(size) ||
      !c->headers_.set(held))
  {
    // The rest of the block is still decoded (HPACK's table depends on it)
    // but nothing of it kept. nghttp2 checks every decoded byte, so a client
    // that keeps sending headers that do not fit makes the hub work some
    // thousand times what it sends: after a few, the connection ends.
    c->releaseHeader(*s);
    s->headerTooLarge = true;
    if (++c->headersRefused_ > maxHeadersRefused)
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  s->headerBytes += size;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  try
  {
    if (n == ":method")
      s->req.method_string(v);
    else if (n == ":path")
      s->req.target(v);
    else if (n == ":authority")
      s->req.set(bh::field::host, v);
    else if (!n.empty() && n.front() != ':')
      s->req.insert(n, v);
  }
  catch (const std::exception&)
  {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int Http2Session::onData(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* ud)
{
  auto* c = self(ud);
  auto s = c->find(id);
  // Bytes nobody keeps still reopen the connection's window, so other
  // streams are not starved, but never the stream's own.
  nghttp2_session_consume_connection(session, len);
  if (s)
    s->received += len;
  if (!s || s->limit == 0 || s->running)
    return 0;
  auto& body = s->req.body();
  if (body.size() + len > s->limit)
  {
    c->release(*s);
    s->limit = 0;
    Response res{bh::status::payload_too_large, 20};
    common::plainError(res, bh::status::payload_too_large, "http: request body too large");
    s->early = std::move(res);
    c->start(s);
    return 0;
  }
  if (c->buffered_ + len > c->budget_)
  {
    // The connection holds all it may: this stream is refused, and the
    // client may try it again once others have finished.
    c->release(*s);
    s->limit = 0;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  body.append(reinterpret_cast<const char*>(data), len);
  c->buffered_ += len;
  // The stream's window reopens only as far as the route still takes, so
  // the client never has more than the limit in flight.
  auto window = static_cast<std::uint64_t>(
      nghttp2_session_get_local_settings(session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE));
  auto room = s->limit > window ? s->limit - window : 0;
  auto give = std::min<std::uint64_t>(len, room > s->consumed ? room - s->consumed : 0);
  if (give > 0)
    nghttp2_session_consume_stream(session, id, give);
  s->consumed += give;
  return 0;
}

int Http2Session::onFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud)
{
  auto* c = self(ud);
  const bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  // An empty DATA frame without END_STREAM moves nothing forward.
  if (frame->hd.type == NGHTTP2_HEADERS ||
      (frame->hd.type == NGHTTP2_DATA && (frame->hd.length > 0 || endStream)))
    c->lastProgress_ = std::chrono::steady_clock::now();
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
  {
    if (auto s = c->find(frame->hd.stream_id))
      c->onRequestHeader(s, endStream);
    return 0;
  }
  // The body ends with a DATA frame or with trailers.
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) || !endStream)
    return 0;
  auto s = c->find(frame->hd.stream_id);
  if (!s)
    return 0;
  s->bodyDone = true;
  c->start(s);
  return 0;
}

int Http2Session::onClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud)
{
  auto* c = self(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end())
    return 0;
  auto s = it->second;
  c->streams_.erase(it);
  c->release(*s);
  c->releaseHeader(*s);
  if (s->running && !s->finished)
    s->cancel.emit(asio::cancellation_type::terminal); // the client reset it
  return 0;
}

int Http2Session::onFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* ud)
{
  auto* c = self(ud);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
    return 0;
  c->lastProgress_ = std::chrono::steady_clock::now();
  // The reply is complete. A client that keeps its side open after it has
  // no further use for the stream is told so (by the watchdog, after a
  // moment in which a client still sending its body can finish).
  const std::int32_t id = frame->hd.stream_id;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      nghttp2_session_get_stream_remote_close(session, id) == 0)
    if (auto s = c->find(id))
      s->answered = c->lastProgress_;
  return 0;
}

asio::awaitable<void> Http2Session::reader(TlsStream* stream)
{
  auto keep = shared_from_this();
  // The watchdog keeps time for the whole session.
  beast::get_lowest_layer(*stream).expires_never();
  std::array<std::uint8_t, 16384> buf;
  for (;;)
  {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), useAwait);
    if (ec)
      break;
    if (!receive(buf.data(), n))
      break;
    signal();
  }
  done_ = true;
  signal();
}

asio::awaitable<void> Http2Session::writer(TlsStream* stream)
{
  auto keep = shared_from_this();
  std::string out;
  while (!done_)
  {
    if (!produce(out))
      co_return;
    if (!out.empty())
    {
      writeStarted_ = std::chrono::steady_clock::now();
      auto [ec, wn] = co_await asio::async_write(*stream, asio::buffer(out), useAwait);
      writeStarted_ = std::chrono::steady_clock::time_point::max();
      if (ec)
        co_return;
      out.clear();
      continue;
    }
    if (!alive())
      co_return;
    if (pending_)
    {
      pending_ = false;
      continue;
    }
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(useAwait);
    pending_ = false;
  }
}

asio::awaitable<void> Http2Session::watchdog()
{
  auto keep = shared_from_this();
  const auto& opts = st_->options;
  asio::steady_timer tick(wake_.get_executor());
  for (;;)
  {
    tick.expires_after(std::chrono::milliseconds(250));
    auto [ec] = co_await tick.async_wait(useAwait);
    if (ec || done_)
      co_return;
    auto now = std::chrono::steady_clock::now();
    if (running_ == 0 && now - lastProgress_ > opts.idleTimeout)
      co_return;
    if (writeStarted_ != std::chrono::steady_clock::time_point::max() &&
        now - writeStarted_ > opts.writeTimeout)
      co_return;
    bool reset = false;
    for (auto& [id, s] : streams_)
    {
      if (s->answered && now - *s->answered > lingerTime)
      {
        s->answered.reset();
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
        reset = true;
        continue;
      }
      // A reply the client lets no byte of through (its window kept shut) is
      // dropped as a stalled socket write would be.
      if (s->replying && now - s->lastSent > opts.writeTimeout)
      {
        s->replying = false;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        reset = true;
        continue;
      }
      if (s->bodyDone || s->running)
        continue;
      auto earned = std::chrono::seconds(s->received / std::max<std::uint64_t>(opts.bodyMinRate, 1));
      if (now > s->bodyStart + opts.bodyTimeout + earned)
      {
        release(*s);
        s->bodyDone = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        reset = true;
      }
    }
    if (reset)
      signal();
  }
}

asio::awaitable<void> Http2Session::run(TlsStream* stream)
{
  auto ex = wake_.get_executor();
  co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, reader(stream), asio::deferred),
                                                   asio::co_spawn(ex, writer(stream), asio::deferred),
                                                   asio::co_spawn(ex, watchdog(), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  stop();
}

} // namespace hub::http::detail
