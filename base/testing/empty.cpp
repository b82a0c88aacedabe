// The test programs are linked from object libraries; a target needs one
// source of its own.
