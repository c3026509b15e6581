// Parsing continues after an error and stops at the first line that is not terminated.
1 + * 2 // expect error: Error at '*': Expected expression.
