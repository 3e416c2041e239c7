// The plug-in library linked without its module asks for a module object;
// these programs run the manager themselves, so it holds none.
#include "plugin/module_app.h"

namespace zop {

CVOzereZuvaderaApp& TheApp() {
  static CVOzereZuvaderaApp app(nullptr);
  return app;
}

}  // namespace zop
