// A library by libavahi-client's name without its functions, for the test.
extern "C" int tavrik_not_avahi() { return 0; }
