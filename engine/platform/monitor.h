#pragma once
// Recursive monitors keyed by object identity: any object's address can serve as a
// lock. The same thread may enter the same monitor again; other threads wait.

namespace kadro {

class MonitorGuard {
  public:
    explicit MonitorGuard(const void* object);
    ~MonitorGuard();
    MonitorGuard(const MonitorGuard&) = delete;
    MonitorGuard& operator=(const MonitorGuard&) = delete;

  private:
    const void* object_;
};

}  // namespace kadro
