#include "define/ozm_common_error.h"

std::string OZM_ERROR_TO_STRING(int error_code, int lang_type) noexcept
{
    // Negative codes are the web interface's own; its table is not the
    // catalogue and must never answer here.
    if (error_code < 0) {
        return std::string();
    }
    // A plain scan of the immutable table: this serves log and error paths
    // only, and holding no index keeps the lookup free of shared state.
    for (const OzmErrorMsg& row : G_OzmErrorMsgs) {
        if (row.error_code != error_code) {
            continue;
        }
        try {
            switch (lang_type) {
            case OZM_ERROR_LANG_CN:
                return row.error_msg_cn;
            case OZM_ERROR_LANG_TW:
                return row.error_msg_tw;
            default:
                return row.error_msg;
            }
        } catch (...) {
            // Out of memory while copying: the caller gets the same empty
            // text as for an unknown code rather than an exception.
            return std::string();
        }
    }
    return std::string();
}
