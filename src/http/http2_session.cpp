#include "http/http2_session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <cstring>
#include <vector>

namespace hub::http::detail {

namespace bh = beast::http;

struct Http2Session::Stream
{
  std::int32_t id = 0;
  Request req;
  std::size_t headerBytes = 0;
  Response res;
  std::size_t sent = 0;
  bool running = false;
  asio::cancellation_signal cancel;
};

namespace {

Http2Session* self(void* ud)
{
  return static_cast<Http2Session*>(ud);
}

// Connection-specific fields have no place in HTTP/2.
bool connectionSpecific(bh::field f)
{
  switch (f) {
  case bh::field::connection: case bh::field::keep_alive: case bh::field::transfer_encoding:
  case bh::field::upgrade: case bh::field::proxy_connection:
    return true;
  default:
    return false;
  }
}

} // namespace

Http2Session::Http2Session(StatePtr st, asio::any_io_executor ex) : st_(std::move(st)), wake_(ex)
{
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &onClose);
  nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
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
  for (;;) {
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
    if (s->running)
      s->cancel.emit(asio::cancellation_type::terminal);
  streams_.clear();
}

ssize_t Http2Session::readBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source*, void* ud)
{
  auto s = self(ud)->find(id);
  if (!s) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  const auto& body = s->res.body();
  std::size_t n = std::min(length, body.size() - s->sent);
  std::memcpy(buf, body.data() + s->sent, n);
  s->sent += n;
  if (s->sent == body.size())
    *flags |= NGHTTP2_DATA_FLAG_EOF;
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
  static const std::string kStatus = ":status";
  nva.push_back(nv(kStatus, status));
  // Names are lower-cased into their own strings first: nva points into them.
  names.reserve(static_cast<std::size_t>(std::distance(res.begin(), res.end())));
  for (const auto& f : res) {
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
  bool withBody = !res.body().empty();
  nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), withBody ? &prd : nullptr);
  signal();
}

// The stream holds `this` through shared_from_this() for as long as it runs;
// the handler runs with the stream's own cancellation.
asio::awaitable<void> Http2Session::runStream(std::shared_ptr<Stream> s)
{
  auto keep = shared_from_this();
  const Request& req = s->req;
  Router::Match route;
  auto reply = routeRequest(*st_->router, req.method(), req.target(), 20, route);
  try {
    if (!reply && route.upgrade) {
      Connection none; // nothing to take over: the route answers with its refusal
      reply = co_await (*route.upgrade)(req, none);
    } else if (!reply) {
      reply = co_await (*route.handler)(req);
    }
  } catch (...) {
    logException("http: panic serving stream", std::current_exception());
    reply.reset();
  }
  if (!reply) {
    s->running = false;
    if (!done_ && session_ != nullptr) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
      signal();
    }
    co_return;
  }
  Request forFinish;
  forFinish.method(req.method());
  forFinish.version(11);
  finishResponse(*reply, forFinish, true);
  s->res = std::move(*reply);
  s->running = false;
  submit(*s);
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
  auto s = self(ud)->find(frame->hd.stream_id);
  if (!s)
    return 0;
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > kHeaderLimit)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  try {
    if (n == ":method")
      s->req.method_string(v);
    else if (n == ":path")
      s->req.target(v);
    else if (n == ":authority")
      s->req.set(bh::field::host, v);
    else if (!n.empty() && n.front() != ':')
      s->req.insert(n, v);
  } catch (const std::exception&) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int Http2Session::onData(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* ud)
{
  auto s = self(ud)->find(id);
  if (!s)
    return 0;
  if (s->req.body().size() + len > kDefaultBodyLimit) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  s->req.body().append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Http2Session::onFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud)
{
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  auto* c = self(ud);
  auto s = c->find(frame->hd.stream_id);
  if (!s || s->running)
    return 0;
  s->running = true;
  asio::co_spawn(c->wake_.get_executor(), c->runStream(s),
                 // The handler holds the stream: its signal must outlive the
                 // whole spawned operation, completion included.
                 asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr ep) {
                   logException("http: panic serving stream", ep);
                 }));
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
  if (s->running)
    s->cancel.emit(asio::cancellation_type::terminal); // the client reset it
  return 0;
}

asio::awaitable<void> Http2Session::reader(TlsStream* stream)
{
  auto keep = shared_from_this();
  auto& tcpStream = beast::get_lowest_layer(*stream);
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    if (streams_.empty())
      tcpStream.expires_after(st_->options.idleTimeout);
    else
      tcpStream.expires_never();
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
  while (!done_) {
    if (!produce(out))
      co_return;
    if (!out.empty()) {
      auto [ec, wn] = co_await asio::async_write(*stream, asio::buffer(out), useAwait);
      if (ec)
        co_return;
      out.clear();
      continue;
    }
    if (!alive())
      co_return;
    if (pending_) {
      pending_ = false;
      continue;
    }
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(useAwait);
    pending_ = false;
  }
}

asio::awaitable<void> Http2Session::run(TlsStream* stream)
{
  auto ex = wake_.get_executor();
  co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, reader(stream), asio::deferred),
                                                   asio::co_spawn(ex, writer(stream), asio::deferred))
    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  stop();
}

} // namespace hub::http::detail
