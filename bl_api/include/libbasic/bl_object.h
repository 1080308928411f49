// Reference-counted objects and the tasks that the task pool runs.
#ifndef LIBBASIC_BL_OBJECT_H
#define LIBBASIC_BL_OBJECT_H

#include <new>
#include <string>

#include "libbasic/bl_thread.h"

namespace bl {

// Reference-counted base. The count starts at 1 (the creator's reference); the
// Release that brings it to 0 deletes the object. Objects live on the heap.
class BlUnkown {
public:
    BlUnkown();
    virtual ~BlUnkown();
    virtual int AddRef();
    virtual int Release();
    virtual bool Init(void* context);
    virtual bool UnInit(void* context);

private:
    int _ref_count;
    BlMutex _mutex;

    BlUnkown(const BlUnkown&);
    BlUnkown& operator=(const BlUnkown&);
};

// Owns one reference that the caller already holds; releases it when it goes.
template <typename Tp>
class BlUnkownAutoPtr {
public:
    explicit BlUnkownAutoPtr(Tp* object = nullptr) : _Myptr(object) {}
    // Transfers the reference.
    BlUnkownAutoPtr(BlUnkownAutoPtr& other) : _Myptr(other.release()) {}
    BlUnkownAutoPtr& operator=(BlUnkownAutoPtr& other) {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~BlUnkownAutoPtr() { reset(); }

    Tp* get() const { return _Myptr; }
    Tp* operator->() const { return get(); }
    Tp& operator*() const { return *get(); }
    operator Tp*() const { return get(); }
    // Gives up ownership without releasing.
    Tp* release() {
        Tp* p = _Myptr;
        _Myptr = nullptr;
        return p;
    }
    void reset(Tp* object = nullptr) {
        Tp* old = _Myptr;
        _Myptr = object;
        if (old != nullptr && old != object) old->Release();
    }

private:
    Tp* _Myptr;
};

// A unit of work for the task pool: a worker calls Run once, then Destroy.
class BlTask : public BlUnkown {
public:
    BlTask() {}
    virtual ~BlTask() {}
    virtual void Run() = 0;
    virtual void Destroy() = 0;

    std::string m_name;
};

template <typename T1>
struct Tuple1 {
    Tuple1() : arg() {}
    explicit Tuple1(const T1& a) : arg(a) {}
    T1 arg;
};

template <typename T1>
Tuple1<T1>* GetTuple(const T1& a) {
    return new (std::nothrow) Tuple1<T1>(a);
}

template <typename TObj, typename TpFunc, typename T1>
void RunFunction(TObj* obj, TpFunc fn, Tuple1<T1>* param) {
    (obj->*fn)(param->arg);
}

// Calls one member function of one object with one argument; holds a
// reference on the object until the task is destroyed.
template <typename TObj, typename TpFunc, typename TParam>
class BlPtrTask : public BlTask {
public:
    BlPtrTask(TObj* obj, TpFunc fn, const char* name, TParam* param)
        : m_pObj(obj), m_pFunc(fn), m_param(param) {
        m_name = name != nullptr ? name : "";
        if (m_pObj != nullptr) m_pObj->AddRef();
    }
    virtual ~BlPtrTask() {
        if (m_pObj != nullptr) {
            m_pObj->Release();
            m_pObj = nullptr;
        }
        delete m_param;
        m_param = nullptr;
    }
    virtual void Run() {
        if (m_pObj != nullptr && m_param != nullptr) RunFunction(m_pObj, m_pFunc, m_param);
    }
    virtual void Destroy() { delete this; }

private:
    TObj* m_pObj;
    TpFunc m_pFunc;
    TParam* m_param;
};

// Null when an allocation fails; the object's count is then unchanged.
template <typename TObj, typename TpFunc, typename T1>
BlTask* CreatePtrTask2(TObj* obj, TpFunc fn, const char* name, const T1& arg) {
    Tuple1<T1>* holder = GetTuple(arg);
    if (holder == nullptr) return nullptr;
    BlTask* task = new (std::nothrow) BlPtrTask<TObj, TpFunc, Tuple1<T1> >(obj, fn, name, holder);
    if (task == nullptr) delete holder;
    return task;
}

}  // namespace bl

#endif  // LIBBASIC_BL_OBJECT_H
