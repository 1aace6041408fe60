import { UiControlNative } from "quillmere-native";
// Nobody handles the rejection.
UiControlNative.stopServer();
