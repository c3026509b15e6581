// Meta.compile reports compile errors in the caller's module (lines relative to the source)
// and returns null; module variables list the core names first, in their fixed order.
import "meta" for Meta
System.print(Meta.compile("var ok = 1\n1 +")) // expect: null
System.print(Meta.compileExpression("1 2")) // expect: null
var names = Meta.getModuleVariables("./scripts/optional/meta_errors")
System.print(names[0...24].join(",")) // expect: Object,Class,Object metaclass,Bool,Fiber,Fn,Null,Num,Sequence,MapSequence,SkipSequence,TakeSequence,WhereSequence,List,String,StringByteSequence,StringCodePointSequence,Map,MapKeySequence,MapValueSequence,MapEntry,Range,System,ClassAttributes
System.print(names[24...names.count]) // expect: [Meta, names, later, ok]
var later = 1
// expect stderr: [./scripts/optional/meta_errors line 2] Error at end of file: Expected expression.
// expect stderr: [./scripts/optional/meta_errors line 1] Error at '2': Expect end of expression.
