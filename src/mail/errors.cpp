// The mail module's catalogue of coded errors.
#include "mail/errors.h"

namespace kr::mail {

const ErrorCode kFromInvalid{"mail", "mail.fromInvalid", "from: invalid address", Kind::Invalid};
const ErrorCode kPortInvalid{"mail", "mail.portInvalid", "port: 1\u201365535", Kind::Invalid};
const ErrorCode kToInvalid{"mail", "mail.toInvalid", "to: invalid address", Kind::Invalid};

}  // namespace kr::mail
