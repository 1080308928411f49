// Base of the process-wide services. A service T derives from BlSingleton<T>,
// keeps its constructor private and befriends BlSingleton<T>.
#ifndef LIBBASIC_BL_SINGLETON_H
#define LIBBASIC_BL_SINGLETON_H

namespace bl {

template <typename T>
class BlSingleton {
public:
    // Built on the first call (thread-safe), destroyed at process exit.
    // Never calls Init: the users do.
    static T& Instance() {
        static T instance;
        return instance;
    }
    virtual bool Init(void* context) = 0;
    virtual bool UnInit(void* context) = 0;

protected:
    BlSingleton() {}
    // Not virtual: services are never deleted through this base.
    ~BlSingleton() {}
};

}  // namespace bl

#endif  // LIBBASIC_BL_SINGLETON_H
