function fail() {
  throw new Error("boom");
}
setTimeout(fail, 1);
