#include "libbasic/bl_object.h"

#include <cassert>

namespace bl {

BlUnkown::BlUnkown() : _ref_count(0) { AddRef(); }

BlUnkown::~BlUnkown() {}

int BlUnkown::AddRef() {
    BlAutoLocker lock(&_mutex);
    ++_ref_count;
    assert(_ref_count > 0);
    return _ref_count;
}

int BlUnkown::Release() {
    int count;
    {
        BlAutoLocker lock(&_mutex);
        assert(_ref_count > 0);
        count = --_ref_count;
    }
    // The lock is gone before the object is: nothing touches it afterwards.
    if (count == 0) delete this;
    return count;
}

bool BlUnkown::Init(void*) { return true; }

bool BlUnkown::UnInit(void*) { return true; }

}  // namespace bl
