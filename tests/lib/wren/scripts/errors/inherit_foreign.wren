import "random" for Random
class MyRandom is Random {} // expect runtime error: Class 'MyRandom' cannot inherit from foreign class 'Random'.
