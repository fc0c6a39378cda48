// A library that loads but has none of OpenSSL's functions.
extern "C" int not_openssl() { return 0; }
