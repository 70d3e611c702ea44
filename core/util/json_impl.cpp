// The compiled part of the header-only Boost.JSON, kept in this one
// translation unit.
#include <boost/json/src.hpp>
