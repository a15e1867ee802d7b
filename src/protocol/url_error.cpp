#include "protocol/url_error.h"

namespace vexa::protocol {

const char* caseName(URLErrorCode code) {
    switch (code) {
        case URLErrorCode::badURL:
            return "badURL";
        case URLErrorCode::unsupportedURL:
            return "unsupportedURL";
        case URLErrorCode::cannotConnectToHost:
            return "cannotConnectToHost";
        case URLErrorCode::networkConnectionLost:
            return "networkConnectionLost";
        case URLErrorCode::userAuthenticationRequired:
            return "userAuthenticationRequired";
        case URLErrorCode::dataLengthExceedsMaximum:
            return "dataLengthExceedsMaximum";
        case URLErrorCode::cannotWriteToFile:
            return "cannotWriteToFile";
        case URLErrorCode::cannotDecodeContentData:
            return "cannotDecodeContentData";
        case URLErrorCode::cannotCreateFile:
            return "cannotCreateFile";
        case URLErrorCode::badServerResponse:
            return "badServerResponse";
        case URLErrorCode::secureConnectionFailed:
            return "secureConnectionFailed";
        case URLErrorCode::timedOut:
            return "timedOut";
    }
    return "unknown";
}

}  // namespace vexa::protocol
