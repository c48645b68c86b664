/* The shared service library is made of the ppp_core archive; this unit only gives the
 * library target a source of its own. */
#include "service/qev_ppp_service.h"
