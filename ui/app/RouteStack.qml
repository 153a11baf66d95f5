// The route stack: the home page at the bottom and every page pushed above it. What lies
// on the stack is decided by `routes` (routes.h); this view shows it.
import QtQuick
import QtQuick.Controls
import Tessaro

StackView {
    id: stack
    required property Routes routes

    objectName: "routeStack"

    Component.onCompleted: {
        stack.routes.attach(stack)
        stack.push(stack.routes.homePage, stack.routes.homeProperties, StackView.Immediate)
    }

    Connections {
        target: stack.routes
        function onPushed(page: string, properties: var) {
            stack.push(page, properties)
        }
        function onPopped(depth: int) {
            if (stack.depth > depth) stack.pop(stack.get(depth - 1))
        }
    }
}
