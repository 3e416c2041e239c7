// Stand-in for the manager's creation hook while the manager is not linked
// into the module: the module then runs without a manager.
#include "manager/zopsters_manager.h"

namespace zop {

std::unique_ptr<IZopstersManager> CreateZopstersManager() { return nullptr; }

}  // namespace zop
