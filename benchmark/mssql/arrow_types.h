// Arrow's data types, included with unixODBC's BOOL macro set aside: Arrow
// names an enumerator BOOL, and the ODBC headers may come first.
#pragma once

#pragma push_macro("BOOL")
#undef BOOL
#include <arrow/type.h>
#pragma pop_macro("BOOL")
