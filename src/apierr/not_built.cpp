// The shared "not built" error.
#include "apierr/not_built.h"

#include <string>

namespace kr {

Error NotBuilt(std::string_view feature) {
  return Error::New("common.notImplemented", std::string(feature) + " is not built yet",
                    {{"feature", ParamText(feature)}});
}

}  // namespace kr
