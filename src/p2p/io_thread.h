// An io_context run by one thread of its own, for the peer-to-peer endpoint and the tunnels and
// relay links it carries.
//
// Their handlers form chains (a TCP read, a QUIC packet out, a packet in, a TCP write) whose every
// step on a shared multi-threaded io_context may land on another thread and wait for its wake-up;
// on one thread the chain runs straight through. QUIC state is behind one strand anyway, so the
// endpoint loses no parallelism. Blocking work still belongs on the blocking pool.
//
// Thread-safety: `executor` may be called from any thread. Destroying it stops the thread;
// destroy it after everything that holds the endpoint's handles (they post their release to it).
#pragma once

#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "workers.h"

namespace kavor::p2p {

class IoThread {
 public:
  IoThread() : work_(io_.get_executor()), thread_([this] { run_handlers(io_, "peer-to-peer thread"); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace kavor::p2p
