// Boost.URL's compiled part, once for every library of the project (Debian ships it as
// headers only).
#include <boost/url/src.hpp>
