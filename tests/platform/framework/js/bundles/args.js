if (JSON.stringify(framework.args) !== JSON.stringify(["one", "--two", "three words"])) {
  throw new Error("framework.args: " + JSON.stringify(framework.args));
}
