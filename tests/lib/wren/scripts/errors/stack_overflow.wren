class A { static f { f } } // expect runtime error: Stack overflow.
A.f
