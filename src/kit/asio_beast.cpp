// Boost.Asio's and Boost.Beast's compiled parts, once for every program of the project. Every
// file of the project is built with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (the top-level CMakeLists.txt): header-only, each file
// that includes Asio or Beast compiled and optimised their non-template code all over again.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
