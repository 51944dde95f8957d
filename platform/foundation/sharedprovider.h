#pragma once
// The one instance of a replaceable provider (a stand-in for a system service): a plain T until a host or a test
// installs another; installing null goes back to a plain one.

#include <memory>
#include <mutex>

namespace platform {

template <class T>
class SharedProvider {
public:
    static std::shared_ptr<T> get() {
        std::lock_guard<std::mutex> lock(mutex());
        auto& provider = slot();
        if (!provider)
            provider = std::make_shared<T>();
        return provider;
    }
    static void set(std::shared_ptr<T> provider) {
        std::lock_guard<std::mutex> lock(mutex());
        slot() = std::move(provider);
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::shared_ptr<T>& slot() {
        static std::shared_ptr<T> provider;
        return provider;
    }
};

} // namespace platform
