#include "quorvel/sys/thread.hpp"

#include <pthread.h>

#include <string>

namespace quorvel::sys {
namespace {

struct ThreadWork {
  std::string name;
  std::move_only_function<void()> work;
};

void* thread_main(void* data) {
  auto* job = static_cast<ThreadWork*>(data);
  // A name the kernel refuses only makes the thread harder to find in a debugger.
  (void)::pthread_setname_np(::pthread_self(), job->name.c_str());
  job->work();
  return nullptr;
}

std::unexpected<std::error_code> failure(int code) {
  return std::unexpected(std::error_code(code, std::system_category()));
}

}  // namespace

SysResult<> run_on_thread(std::size_t stack_bytes, std::string_view name,
                          std::move_only_function<void()> work) {
  ThreadWork job{std::string(name.substr(0, 15)), std::move(work)};
  pthread_attr_t attributes;
  if (const int code = ::pthread_attr_init(&attributes); code != 0) return failure(code);
  pthread_t thread;
  int code = ::pthread_attr_setstacksize(&attributes, stack_bytes);
  if (code == 0) code = ::pthread_create(&thread, &attributes, thread_main, &job);
  ::pthread_attr_destroy(&attributes);
  if (code != 0) return failure(code);
  // `job` lives on this frame until the thread has been joined.
  if (const int joined = ::pthread_join(thread, nullptr); joined != 0) return failure(joined);
  return {};
}

}  // namespace quorvel::sys
