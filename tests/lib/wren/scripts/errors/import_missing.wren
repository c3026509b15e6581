import "../modules/greeter" for Nope // expect runtime error: Could not find a variable named 'Nope' in module './scripts/modules/greeter'.
// expect: loading greeter
