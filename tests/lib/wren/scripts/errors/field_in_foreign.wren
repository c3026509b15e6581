foreign class F {
  bad { _x } // expect error: Error at '_x': Cannot define fields in a foreign class.
}
