#include "web/page_fixture.h"

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/server.h"

namespace kavor::testing {

namespace asio = boost::asio;

struct RunningPage::Impl {
  asio::io_context io;
  // After the context: a chat job the pool drops unrun holds a queue of the context's.
  BlockingPool requests{2, "test blocking pool"};
  BlockingPool chats{web::kMaxChats, "test chat pool"};
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::thread> threads;
};

RunningPage::RunningPage(std::shared_ptr<const web::Ui> ui, std::shared_ptr<web::Connections> table)
    : impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io,
                 web::serve(impl_->acceptor, std::move(ui), {impl_->requests, impl_->chats}, std::move(table)),
                 asio::detached);
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

RunningPage::~RunningPage() {
  // A chat job waits on the context for its last frame to be taken: it must end while the
  // context still runs, or it lets go of its queue while the context is being destroyed.
  impl_->chats.stop();
  impl_->requests.stop();
  impl_->chats.join_for(std::chrono::seconds(10));
  impl_->requests.join_for(std::chrono::seconds(10));
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

std::shared_ptr<web::Ui> test_ui(const std::filesystem::path& config_path, std::shared_ptr<std::atomic<int>> stops) {
  auto ui = std::make_shared<web::Ui>();
  ui->profile.hardware.cpu_cores = 16;
  ui->profile.hardware.ram_bytes = 64ull << 30;
  ui->profile.hardware.disk_free_bytes = 1024ull << 30;
  ui->profile.hardware.arch = proto::Arch::X86_64;
  ui->profile.accelerator = "Test Card 24G";
  ui->profile.accelerator_memory = 24ull << 30;
  ui->profile.memory_kind = profile::MemoryKind::Dedicated;
  ui->ns = "0123abcd";
  ui->config_path = config_path;
  ui->sampler = std::make_shared<metrics::Sampler>();
  ui->status = status::shared();
  ui->stop = [stops] {
    if (stops) ++*stops;
  };
  return ui;
}

}  // namespace kavor::testing
