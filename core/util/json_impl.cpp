// The compiled parts of the header-only Boost.JSON and Boost.URL, kept in
// this one translation unit.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
