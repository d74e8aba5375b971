// The tests' backend keeps the shell's threading rules, so that a test of application code catches
// a worker that touches a window or a post that never reaches the main thread.
#include "support/fake_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;

// The failures `body` records on any thread, kept from the running test.
std::vector<std::string> failures_of(const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i)
    messages.emplace_back(results.GetTestPartResult(i).message());
  return messages;
}

TEST(FakeBackend, AWindowCallFromAWorkerFailsTheTest) {
  auto backend = std::make_shared<fakes::FakeBackend>();
  auto window = backend->add_window("wevo");
  struct Case {
    const char* name;
    std::function<void(shell::Window&)> call;
  };
  const Case main_thread_only[] = {
      {"inner_size", [](shell::Window& w) { (void)w.inner_size(); }},
      {"is_visible", [](shell::Window& w) { (void)w.is_visible(); }},
      {"available_monitors", [](shell::Window& w) { (void)w.available_monitors(); }},
      {"show", [](shell::Window& w) { (void)w.show(); }},
      {"minimize", [](shell::Window& w) { (void)w.minimize(); }},
      {"set_inner_size",
       [](shell::Window& w) {
         (void)w.set_inner_size({1, 1});
       }},
      {"close", [](shell::Window& w) { (void)w.close(); }},
  };
  for (const Case& c : main_thread_only) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        failures_of([&] { std::thread([&] { c.call(*window); }).join(); }),
        ::testing::ElementsAre(HasSubstr(std::string(c.name) + " called off the main thread")));
    EXPECT_THAT(failures_of([&] { c.call(*window); }), ::testing::IsEmpty());
  }
  // The two calls any thread may make.
  EXPECT_THAT(failures_of([&] {
                std::thread([&] {
                  (void)window->label();
                  EXPECT_TRUE(window->eval_script("1").ok());
                }).join();
              }),
              ::testing::IsEmpty());
}

TEST(FakeBackend, PostedWorkWaitsForTheMainThreadAndFailsOnceTheLoopHasEnded) {
  auto backend = std::make_shared<fakes::FakeBackend>();
  auto window = backend->add_window("wevo");
  const shell::AppHandle app(backend);
  std::thread::id ran_on;
  bool spawned = app.spawn([app, window, &ran_on] {
    EXPECT_TRUE(app.post([window, &ran_on] {
      ran_on = std::this_thread::get_id();
      (void)window->show();  // allowed: posted work runs on the main thread
    }));
  });
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(backend->loop().settle());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_THAT(window->calls, ::testing::ElementsAre("show"));

  // Queued work is dropped with the loop; later posts and a worker's script fail.
  bool dropped_ran = false;
  ASSERT_TRUE(app.post([&] { dropped_ran = true; }));
  backend->loop().close();
  EXPECT_FALSE(app.post([] {}));
  EXPECT_EQ(backend->loop().run_posted(), 0);
  EXPECT_FALSE(dropped_ran);
  shell::Status from_worker;
  std::thread([&] { from_worker = window->eval_script("2"); }).join();
  EXPECT_FALSE(from_worker.ok());
}

}  // namespace
