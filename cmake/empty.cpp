// The shared library is made of the layer archives; this file gives it a source of its own.
