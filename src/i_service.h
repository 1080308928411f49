// The life cycle the process shell drives.
#ifndef WARDLEN_SRC_I_SERVICE_H
#define WARDLEN_SRC_I_SERVICE_H

// Lets the process shell run a service through a base pointer and, by the virtual destructor,
// delete it; BeforeStart precedes Init.
class IService {
public:
    virtual bool Init(const char* dir, const char* file) = 0;
    virtual void BeforeStart(int status) = 0;
    virtual bool Start() = 0;
    virtual void AfterStart() = 0;
    virtual void BeforeStop() = 0;
    virtual void Stop() = 0;
    virtual void AfterStop() = 0;
    virtual ~IService() {}
};

#endif  // WARDLEN_SRC_I_SERVICE_H
