// The relay's websocket server. Everything runs on one I/O context served by the server thread;
// the ROS thread only touches the queue (under its mutex), the client flag (atomic) and posts a
// wake-up, so a slow client never holds it up.
#include "cloud_relay/web.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>

#include "cloud_relay/voxel_keys.h"

namespace cloud_relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

class WEB::Server {
 public:
  explicit Server(uint16_t port) : work_(asio::make_work_guard(ioc_)), acceptor_(ioc_), write_timer_(ioc_) {
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("0.0.0.0"), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("cannot listen on 0.0.0.0:" + std::to_string(port) + ": " + ec.message());
    thread_ = std::thread([this] { RUN(); });
  }

  ~Server() {
    Push({});
    running_ = false;
    asio::post(ioc_, [this] {
      error_code ignored;
      work_.reset();  // run() returns once the closed operations have completed
      acceptor_.close(ignored);
      write_timer_.cancel();
      if (ws_) beast::get_lowest_layer(*ws_).socket().close(ignored);
    });
    thread_.join();
  }

  void Push(const std::vector<int32_t>& keys) {
    if (!client_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.size() >= kMaxQueued) queue_.pop_front();
      queue_.push_back(keys);
    }
    asio::post(ioc_, [this] { Pump(); });
  }

 private:
  void RUN() {
    Listen();
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        std::cerr << "!!!Error: " << e.what() << std::endl;
        EndSession({});
      }
    }
  }

  void Listen() {
    if (!running_) return;
    std::cout << "11" << std::string(38, '-') << std::endl;
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
  }

  void OnAccept(error_code ec, tcp::socket socket) {
    if (ec) {
      if (running_) {
        std::cerr << "!Error: " << ec.message() << std::endl;
        Listen();
      }
      return;
    }
    std::cout << "22" << std::string(38, '-') << std::endl;
    client_ = true;
    session_ = true;
    ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(socket));
    websocket::stream_base::timeout limits{std::chrono::seconds(kHandshakeTimeoutS), websocket::stream_base::none(),
                                           false};
    ws_->set_option(limits);
    ws_->set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(beast::http::field::server, std::string(BOOST_BEAST_VERSION_STRING) + " websocket-server-sync");
    }));
    ws_->async_accept([this](error_code ec) { OnHandshake(ec); });
  }

  void OnHandshake(error_code ec) {
    if (ec) return EndSession(ec);
    open_ = true;
    ws_->text(true);
    Pump();
  }

  // Writes the next queued list, one at a time; the queue lock is held only to take it.
  void Pump() {
    if (!open_ || writing_) return;
    std::vector<int32_t> keys;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return;
      keys = std::move(queue_.front());
      queue_.pop_front();
    }
    if (keys.empty()) return EndSession({});
    message_ = VoxelKeyMessage(keys);
    writing_ = true;
    write_timer_.expires_after(std::chrono::seconds(kWriteTimeoutS));
    write_timer_.async_wait([this](error_code ec) {
      error_code ignored;
      if (!ec && ws_) beast::get_lowest_layer(*ws_).socket().close(ignored);  // the write then fails
    });
    ws_->async_write(asio::buffer(message_), [this](error_code ec, size_t) {
      writing_ = false;
      write_timer_.cancel();
      if (ec) return EndSession(ec);
      Pump();
    });
  }

  void EndSession(error_code ec) {
    if (!session_) return;
    session_ = false;
    if (ec && ec != websocket::error::closed) std::cerr << "!Error: " << ec.message() << std::endl;
    std::cout << " BYE " << std::endl;
    open_ = false;
    writing_ = false;
    client_ = false;
    // The stream may still be inside its own completion handler: release it from a fresh one.
    asio::post(ioc_, [this] {
      ws_.reset();
      Listen();
    });
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;  // keeps run() going between clients
  tcp::acceptor acceptor_;
  asio::steady_timer write_timer_;
  std::thread thread_;

  std::mutex mutex_;  // guards queue_
  std::deque<std::vector<int32_t>> queue_;
  std::atomic<bool> running_{true};
  std::atomic<bool> client_{false};

  // Server thread only.
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws_;
  bool session_ = false;  // from the accepted connection to its end
  bool open_ = false;     // handshake done
  bool writing_ = false;
  std::string message_;
};

WEB::WEB(uint16_t port) : server_(std::make_unique<Server>(port)) {}
WEB::~WEB() = default;
void WEB::Push(const std::vector<int32_t>& keys) { server_->Push(keys); }

}  // namespace cloud_relay
