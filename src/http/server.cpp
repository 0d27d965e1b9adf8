// The only translation unit that sees Beast and Asio.
//
// Threading: sockets, timers and the acceptor live on an io_context served by a few threads,
// each connection on its own strand, so an idle or slow connection is just a pending
// operation and costs no thread. Handlers are synchronous and may block (the store waits for a
// free connection, up to its deadline), so they run on a separate pool: a slow handler holds a
// pool thread, never an io thread, and reads, writes and time limits of every other
// connection go on. A handler's answer is posted back to its connection's strand for writing.
#include "http/server.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "http/target.h"

namespace http {

const base::Error ErrServerClosed = base::Error::New("http: Server closed");

// Named rather than anonymous: Server::Impl, declared in the header, derives from Core.
namespace server_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Strand = net::any_io_executor;  // a connection's strand

std::string formatPeer(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)) return false;
  }
  return true;
}


// A header value as it may go on the wire: a line break would end the field (and let the
// rest pass for headers of our own), so control characters become spaces.
std::string fieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// The listen address as an endpoint; an empty host means every interface (dual-stack).
base::Result<tcp::endpoint> listenEndpoint(const std::string& addr, net::io_context& ioc) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Errorf("http: listen tcp %s: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return base::Fail(base::Errorf("http: listen tcp %s: invalid port", addr));
  for (char c : port_text) {
    if (c < '0' || c > '9') return base::Fail(base::Errorf("http: listen tcp %s: invalid port", addr));
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return base::Fail(base::Errorf("http: listen tcp %s: invalid port", addr));
  auto p = static_cast<unsigned short>(port);
  if (host.empty()) return tcp::endpoint(tcp::v6(), p);

  beast::error_code ec;
  auto ip = net::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, p);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port_text, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return base::Fail(base::Errorf("http: listen tcp %s: %s", addr, ec ? ec.message() : std::string("no address")));
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

class Connection;

// Everything the server shares with its connections.
struct Core {
  Core(ServerConfig c, Handler h) : cfg(std::move(c)), handler(std::move(h)) {
    if (cfg.io_threads < 1) cfg.io_threads = 1;
    if (cfg.handler_threads < 1) cfg.handler_threads = 1;
    base_ctx = base::Context::Background().WithCancel(&cancel_requests);
  }

  void report(const base::Error& err) {
    if (!cfg.error_log) return;
    try {
      cfg.error_log(err);
    } catch (...) {
    }
  }

  // Runs the handler; whatever it throws becomes a 500.
  void serve(Request& req, Response& res) {
    std::string failure;
    try {
      handler(req, res);
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    report(base::Errorf("http: handler for %s %q failed: %s", req.method, req.target, failure));
    ReplyError(res, 500, "internal error");
  }

  void add(Connection* c, std::weak_ptr<Connection> w) {
    std::lock_guard lock(mu);
    conns.emplace(c, std::move(w));
  }
  void remove(Connection* c) {
    {
      std::lock_guard lock(mu);
      conns.erase(c);
    }
    cv.notify_all();
  }
  std::vector<std::shared_ptr<Connection>> connections() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& [_, w] : conns) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  void doAccept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  // Closes the listening socket on its strand and waits until that is done.
  void closeAcceptor();

  ServerConfig cfg;
  Handler handler;
  base::Context base_ctx;  // parent of every request context; canceled when shutdown gives up
  std::function<void()> cancel_requests;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards conns
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;

  // Set up by Start. Destroyed explicitly, pool before io_context, while the members above
  // are still alive: dropping queued work destroys connections, which unregister here.
  std::unique_ptr<net::io_context> ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> accept_retry;
  std::chrono::milliseconds accept_backoff{0};
  std::unique_ptr<net::thread_pool> pool;
  std::vector<std::thread> threads;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Core& core, tcp::socket socket, std::string peer)
      : core_(core), strand_(socket.get_executor()), stream_(std::move(socket)), peer_(std::move(peer)) {}
  ~Connection() { core_.remove(this); }

  void start() {
    core_.add(this, weak_from_this());
    net::dispatch(strand_, [self = shared_from_this()] { self->waitForRequest(); });
  }

  // Both run on the connection's strand.
  void closeIfIdle() {
    if (idle_) close();
  }
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  const Strand& strand() const { return strand_; }

 private:
  // Waits for the first byte of the next request. The first request's read limit counts from
  // the accept; a kept-alive connection first waits up to the idle limit, and its read limit
  // starts with the first byte.
  void waitForRequest() {
    if (core_.stopping) {
      close();
      return;
    }
    if (buffer_.size() > 0) {  // pipelined: the next request has begun already
      stream_.expires_after(core_.cfg.read_timeout);
      readRequest();
      return;
    }
    stream_.expires_after(first_ ? core_.cfg.read_timeout : core_.cfg.idle_timeout);
    idle_ = true;
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->idle_ = false;
      if (ec) {
        self->close();
        return;
      }
      self->buffer_.commit(n);
      if (!self->first_) self->stream_.expires_after(self->core_.cfg.read_timeout);
      self->readRequest();
    });
  }

  void readRequest() {
    first_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(core_.cfg.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(core_.cfg.max_body_bytes);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  // A client that asked to hear "100 Continue" before sending its body gets it now (the
  // header was acceptable), rather than waiting for its own timer.
  void onHeader(beast::error_code ec) {
    if (ec || parser_->is_done()) return onRead(ec);
    const auto& msg = parser_->get();
    if (msg.version() >= 11 && EqualFold(msg[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                         if (write_ec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::body_limit) return refuse(413, "request body too large");
      if (ec == bhttp::error::header_limit) return refuse(431, "request header too large");
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return refuse(400, "bad request");
      }
      close();  // timeout, reset, end of stream: nobody to answer
      return;
    }
    stream_.expires_never();
    auto msg = parser_->release();
    parser_.reset();
    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    close_after_ = !msg.keep_alive();

    auto target = ParseTarget(std::string_view(msg.target().data(), msg.target().size()));
    if (!target) return refuse(400, "bad request");
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.raw_path = std::move(target->raw_path);
    req.path = std::move(target->path);
    req.query = std::move(target->query);
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remote_addr = peer_;
    req.ctx = core_.base_ctx;

    net::post(*core_.pool, [self = shared_from_this(), req = std::move(req)]() mutable {
      Response res;
      self->core_.serve(req, res);
      const Strand strand = self->strand_;
      net::post(strand, [self = std::move(self), res = std::move(res)]() mutable { self->write(std::move(res)); });
    });
  }

  // Answers a request that could not be read and closes the connection after it.
  void refuse(int status, std::string_view code) {
    Response res;
    ReplyError(res, status, code);
    version_ = 11;
    head_ = false;
    close_after_ = true;
    write(std::move(res));
  }

  void write(Response r) {
    try {
      int status = r.status;
      if (status < 200 || status > 999) status = 500;
      if (status == 204 || status == 304) r.body.clear();
      bool keep = !close_after_ && !core_.stopping && !EqualFold(r.headers.Get("Connection"), "close");
      res_ = {};
      res_.version(version_);
      res_.result(static_cast<unsigned>(status));
      for (const auto& [name, value] : r.headers.fields()) {
        // The server owns the message framing.
        if (!isToken(name) || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
            EqualFold(name, "Connection")) {
          continue;
        }
        res_.insert(name, fieldValue(value));
      }
      if (!r.headers.Has("Date")) res_.set(bhttp::field::date, httpDate());
      res_.body() = std::move(r.body);
      res_.keep_alive(keep);
      res_.prepare_payload();
      if (head_) res_.body().clear();  // "Content-Length" still tells the size a GET would get
    } catch (const std::exception& e) {
      core_.report(base::Errorf("http: building the response for %s failed: %s", peer_, e.what()));
      close();
      return;
    }
    stream_.expires_after(core_.cfg.write_timeout);
    bhttp::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->res_.keep_alive()) {
        self->close();
        return;
      }
      self->res_ = {};
      self->waitForRequest();
    });
  }

  Core& core_;
  const Strand strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> res_;
  std::string peer_;
  unsigned version_ = 11;
  bool first_ = true;   // no request read yet
  bool idle_ = false;   // waiting for the first byte of a request
  bool head_ = false;   // the request being answered is HEAD
  bool close_after_ = false;
};

void Core::doAccept() {
  acceptor->async_accept(net::make_strand(*ioc),
                         [this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Core::onAccept(beast::error_code ec, tcp::socket socket) {
  if (stopping || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors or similar: try again a little later rather than spin.
    report(base::Errorf("http: accept: %s", ec.message()));
    accept_backoff = std::clamp(accept_backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    accept_retry->expires_after(accept_backoff);
    accept_retry->async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && !stopping) doAccept();
    });
    return;
  }
  accept_backoff = std::chrono::milliseconds(0);
  beast::error_code peer_ec;
  auto remote = socket.remote_endpoint(peer_ec);
  if (!peer_ec) std::make_shared<Connection>(*this, std::move(socket), formatPeer(remote))->start();
  doAccept();
}

void Core::closeAcceptor() {
  std::promise<void> done;
  net::post(acceptor->get_executor(), [this, &done] {
    beast::error_code ec;
    acceptor->close(ec);
    accept_retry->cancel();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace server_detail

using namespace server_detail;

struct Server::Impl : Core {
  using Core::Core;
  enum class State { New, Running, Closed };
  std::mutex state_mu;  // serialises Start, Shutdown and the destructor
  State state = State::New;
  // Apart, so that a handler may ask for the address while Shutdown waits for it.
  mutable std::mutex addr_mu;
  std::string addr;
  int port = 0;

  base::Error start();

  // Undoes a start that failed half-way.
  void abandon() {
    work.reset();
    if (ioc) ioc->stop();
    for (auto& t : threads) t.join();
    threads.clear();
    if (pool) {
      pool->stop();
      pool->join();
    }
    pool.reset();
    accept_retry.reset();
    acceptor.reset();
    ioc.reset();
  }

  void stopThreads() {
    work.reset();
    ioc->stop();
    for (auto& t : threads) t.join();
    threads.clear();
    pool->join();
  }
};

Server::Server(ServerConfig config, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(handler))) {}

Server::~Server() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.state_mu);
    if (s.state == Impl::State::Running) {
      s.stopping = true;
      s.closeAcceptor();
      for (auto& c : s.connections()) net::post(c->strand(), [c] { c->close(); });
      s.cancel_requests();
      s.pool->stop();  // queued requests are dropped; running handlers finish
      s.stopThreads();
      s.state = Impl::State::Closed;
    }
  }
  s.pool.reset();
  s.accept_retry.reset();
  s.acceptor.reset();
  s.ioc.reset();
}

base::Error Server::Start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.state_mu);
  if (s.state == Impl::State::Closed) return ErrServerClosed;
  if (s.state == Impl::State::Running) return base::Error::New("http: server already started");
  try {
    return s.start();
  } catch (const std::exception& e) {  // no threads or descriptors left, say
    s.abandon();
    return base::Errorf("http: start: %s", e.what());
  }
}

base::Error Server::Impl::start() {
  Impl& s = *this;
  auto ioc = std::make_unique<net::io_context>(s.cfg.io_threads);
  auto endpoint = listenEndpoint(s.cfg.addr, *ioc);
  if (!endpoint) return endpoint.error();
  auto acceptor = std::make_unique<tcp::acceptor>(net::make_strand(*ioc));
  beast::error_code ec;
  bool any_host = endpoint->address().is_unspecified() && endpoint->address().is_v6();
  acceptor->open(endpoint->protocol(), ec);
  if (ec && any_host) {  // no IPv6 on this machine: every IPv4 interface then
    *endpoint = tcp::endpoint(tcp::v4(), endpoint->port());
    any_host = false;
    ec = {};
    acceptor->open(endpoint->protocol(), ec);
  }
  if (!ec && any_host) acceptor->set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(*endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor->local_endpoint(ec);
  if (ec) return base::Errorf("http: listen tcp %s: %s", s.cfg.addr, ec.message());

  {
    std::lock_guard addr_lock(s.addr_mu);
    s.addr = formatPeer(local);
    s.port = local.port();
  }
  s.ioc = std::move(ioc);
  s.acceptor = std::move(acceptor);
  s.accept_retry = std::make_unique<net::steady_timer>(s.acceptor->get_executor());
  s.pool = std::make_unique<net::thread_pool>(s.cfg.handler_threads);
  s.work.emplace(s.ioc->get_executor());
  s.doAccept();
  for (int i = 0; i < s.cfg.io_threads; ++i) {
    s.threads.emplace_back([&s] {
      for (;;) {
        try {
          s.ioc->run();
          return;
        } catch (const std::exception& e) {
          s.report(base::Errorf("http: io thread: %s", e.what()));
        }
      }
    });
  }
  s.state = Impl::State::Running;
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->addr_mu);
  return impl_->addr;
}

int Server::Port() const {
  std::lock_guard lock(impl_->addr_mu);
  return impl_->port;
}

base::Error Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  std::lock_guard lock(s.state_mu);
  if (s.state != Impl::State::Running) {
    s.state = Impl::State::Closed;
    return {};
  }
  // From here on no connection starts another request: new ones are closed on arrival,
  // kept-alive ones after their current answer.
  s.stopping = true;
  s.closeAcceptor();
  for (auto& c : s.connections()) net::post(c->strand(), [c] { c->closeIfIdle(); });

  {
    std::unique_lock conns_lock(s.mu);
    while (!s.conns.empty()) {
      if (auto err = ctx.Err()) {
        conns_lock.unlock();
        s.cancel_requests();
        return err;
      }
      s.cv.wait_for(conns_lock, std::chrono::milliseconds(10));
    }
  }
  s.stopThreads();
  s.state = Impl::State::Closed;
  return {};
}

}  // namespace http
