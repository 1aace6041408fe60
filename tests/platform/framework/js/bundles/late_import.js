console.log("first");
import { PushNative } from "quillmere-native";
